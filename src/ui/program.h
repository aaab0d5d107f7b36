#pragma once
// The program loop: a model's init, update and view driven by one queue of
// messages.
//
// A model is any value type with
//   Cmd init();                      // once, before the first message
//   Cmd update(const Msg& msg);      // every message, in arrival order
//   std::string view() const;        // the screen, after updates
// The loop runs on the thread that calls run(). Keys, window sizes, timer
// firings, command results and messages sent from other threads all pass
// through the same queue. Commands run on worker threads; a timer fires on the
// program's timer thread. Drawing happens on a thread of its own, at most
// about 60 frames a second, always of the newest view.
//
// The program ends with
//   - a QuitMsg (the quit() command, Program::quit, or SIGTERM): success;
//   - SIGINT: the error kInterrupted;
//   - the end of its context: the context's error ("context canceled");
//   - an exception from the model or a command: kProgramPanic;
//   - an error reading the input.
// Every terminal setting is put back on every one of these ways out. Input
// that reaches its end stops being read; the program goes on.

#include <chrono>
#include <memory>
#include <string>
#include <typeinfo>
#include <unistd.h>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "ui/command.h"
#include "ui/key.h"

namespace brelvox::ui {

inline const Sentinel kInterrupted{"program was interrupted"};
inline const Sentinel kProgramPanic{"program experienced a panic"};

template <class M>
concept ProgramModel = std::copy_constructible<M> && requires(M& m, const M& cm, const Msg& msg) {
  { m.init() } -> std::convertible_to<Cmd>;
  { m.update(msg) } -> std::convertible_to<Cmd>;
  { cm.view() } -> std::convertible_to<std::string>;
};

struct ProgramOptions {
  // Where keys come from; -1 reads no keys. A terminal is put in raw mode.
  int input_fd = STDIN_FILENO;
  // Where frames go; -1 draws nothing. Prompts draw on standard error.
  int output_fd = STDOUT_FILENO;
  // Full-screen mode: the terminal's alternate screen, left again at the end.
  bool alt_screen = false;
  bool hide_cursor = true;
  bool bracketed_paste = true;
  // The program ends with this context's error once it is done.
  Context context = Context::background();
  // SIGINT and SIGTERM through the signal hub (see above).
  bool handle_signals = true;
  // Largest number of frames drawn a second.
  int max_fps = 60;
};

namespace detail {
struct ModelBase {
  virtual ~ModelBase() = default;
  virtual Cmd init() = 0;
  virtual Cmd update(const Msg& msg) = 0;
  virtual std::string view() const = 0;
  virtual const void* get(const std::type_info& t) const = 0;
};
template <class M>
struct ModelHolder final : ModelBase {
  explicit ModelHolder(M m) : model(std::move(m)) {}
  Cmd init() override { return model.init(); }
  Cmd update(const Msg& msg) override { return model.update(msg); }
  std::string view() const override { return model.view(); }
  const void* get(const std::type_info& t) const override { return t == typeid(M) ? &model : nullptr; }
  M model;
};
struct ProgramState;
}  // namespace detail

// A handle for posting into a program from any thread; it stays valid (and
// harmless) after the program has ended or been destroyed.
class Sender {
 public:
  Sender() = default;
  // Blocks until the loop has taken msg, or the program has ended (msg is then
  // dropped). Returns at once once the program has ended. Called on the loop
  // thread itself (from update), it queues msg without waiting.
  void send(Msg msg) const;
  // Asks the program to end normally (a QuitMsg, without waiting).
  void quit() const;
  // Whether the program has ended.
  bool ended() const;

 private:
  friend class Program;
  explicit Sender(std::shared_ptr<detail::ProgramState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ProgramState> state_;
};

class Program {
 public:
  template <ProgramModel M>
  explicit Program(M model, ProgramOptions opts = {})
      : Program(std::unique_ptr<detail::ModelBase>(new detail::ModelHolder<M>(std::move(model))), std::move(opts)) {}
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs the loop on this thread until the program ends (see above). A
  // program runs once; a second call fails.
  Status run();

  // See Sender.
  void send(Msg msg) const;
  void quit() const;
  Sender sender() const;

  // The model, as the loop last left it: the final model once run() has
  // returned. Null when M is not the model's type. Read it on the loop thread
  // or after run().
  template <class M>
  const M* model() const {
    return static_cast<const M*>(model_->get(typeid(M)));
  }

 private:
  Program(std::unique_ptr<detail::ModelBase> model, ProgramOptions opts);

  std::unique_ptr<detail::ModelBase> model_;
  ProgramOptions opts_;
  std::shared_ptr<detail::ProgramState> state_;
};

}  // namespace brelvox::ui
