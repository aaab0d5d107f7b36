#pragma once
// The HTTP exchange as the proxy's handlers see it: a request with a streamed
// body and a cancellation context, and a response writer that buffers, frames
// and flushes. Handlers are coroutines on their connection's strand: reading
// a body and flushing an answer suspend them, nothing blocks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proxy/task.h"

namespace brelvox::proxy {

// Go's CanonicalMIMEHeaderKey: "content-type" → "Content-Type". A name with
// a character that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in the order received or added, under canonical names.
// Lookups ignore letter case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name by this one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// A body read in pieces. Read gives 0 at the end; an error is final. dst
// must stay valid until the read completes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Task<Result<std::size_t>> Read(char* dst, std::size_t n) = 0;
  // Whether the body is known to be over (the next read returns 0 at once).
  virtual bool Ended() const { return false; }
};

// A body of bytes in memory.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Task<Result<std::size_t>> Read(char* dst, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

inline const Sentinel kBodyTooLarge{"body too large"};

// The whole rest of body. More than max bytes fails with kBodyTooLarge (the
// bytes read so far are lost).
Task<Result<std::string>> ReadAll(BodyReader& body, std::size_t max = std::numeric_limits<std::size_t>::max());

// Reads a body line by line. A line ends at LF; a CR before the LF is
// dropped; a last line without LF still counts. Lines longer than max_line
// fail with kLineTooLong, after which Raw() hands out the rest unparsed.
inline const Sentinel kLineTooLong{"token too long"};
class LineReader {
 public:
  explicit LineReader(BodyReader& body, std::size_t max_line = 1 << 20) : body_(body), max_(max_line) {}
  // The next line without its end: true with a line, false at the end of the
  // body, an error on a read failure or an over-long line.
  Task<Result<bool>> Next(std::string& line);
  // Whether Next would return without waiting: a whole line, or the end of
  // the body, is already here.
  bool Ready() const;
  // Bytes read past the lines returned so far (after kLineTooLong: the
  // over-long line's bytes read so far, then the caller reads the body on).
  std::string TakeBuffered();

 private:
  BodyReader& body_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;
  bool eof_ = false;
  std::unique_ptr<char[]> chunk_;  // one read's worth, kept across lines
};

class Request {
 public:
  std::string Method;
  std::string Target;     // the request-target as sent
  std::string Scheme;     // of an absolute-form target ("http"); "" otherwise
  std::string Host;       // the absolute-form URL's host, else the Host header
  std::string Path;       // decoded
  std::string RawPath;    // as sent, still escaped
  std::string RawQuery;   // without "?"
  int Version = 11;       // 10 or 11
  Headers Header;
  std::string RemoteAddr;  // "ip:port" of the peer
  // Declared body length; -1 when unknown (chunked), 0 for no body.
  std::int64_t ContentLength = 0;
  bool TLS = false;        // arrived through a terminated TLS tunnel

  Request();

  // Whether the target was absolute-form ("http://host/path").
  bool AbsoluteForm() const { return !Scheme.empty(); }
  // The absolute-form URL as sent, else RawPath plus "?" and the query.
  std::string URL() const;
  // Ends when the client goes away, when the handler returns, or when the
  // proxy stops.
  const brelvox::Context& Ctx() const { return ctx_; }
  BodyReader& Body() { return *body_; }
  // The whole body (max as in ReadAll).
  Task<Result<std::string>> ReadBody(std::size_t max = std::numeric_limits<std::size_t>::max()) {
    return ReadAll(*body_, max);
  }

  void SetContext(brelvox::Context ctx) { ctx_ = std::move(ctx); }
  void SetBody(std::shared_ptr<BodyReader> body) { body_ = std::move(body); }

  // Splits a request-target into Scheme, Host (absolute form), Path, RawPath
  // and RawQuery. False when it is not a valid target.
  bool ParseTarget(std::string_view target);

 private:
  brelvox::Context ctx_;
  std::shared_ptr<BodyReader> body_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the header is written have no effect.
  virtual Headers& Header() = 0;
  // Records the status; the head goes out with the first flush, or at the
  // end of the handler. Later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Buffers body bytes (status 200 when none was written); nothing is sent
  // before the next Flush or the end of the handler. Fails once the client
  // is gone or the answer was aborted.
  virtual Status Write(std::string_view data) = 0;
  // Sends the head and everything buffered, and completes once it is written.
  virtual Task<Status> Flush() = 0;
  // Write then Flush, for a large piece sent on at once: data need only
  // live until this completes (a writer may send it without a copy).
  virtual Task<Status> WriteNow(std::string_view data) {
    auto st = Write(data);
    if (!st) co_return st;
    auto flushed = co_await Flush();
    co_return flushed;
  }
  // Cuts the connection without completing the response: the client sees a
  // broken exchange, never a short body passed off as whole.
  virtual void Abort() = 0;
  virtual bool HeaderWritten() const = 0;
};

// An exchange handler: a coroutine on the connection's strand. w and r live
// until it completes.
using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;

// Plain-text error answer: the text and a line feed, as Go's http.Error.
void WriteError(ResponseWriter& w, int status, std::string_view text);
// The standard reason phrase ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace brelvox::proxy
