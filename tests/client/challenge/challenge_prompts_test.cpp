#include "client/challenge/challenge_prompts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "ui/pty_terminal.h"

namespace brelvox::client {
namespace {

using namespace std::chrono_literals;
using ui::testing::PtyTerminal;
using ui::testing::VtermScreen;

challenge::Challenge ch(std::string slug, std::string name, std::int64_t version, std::string description = "") {
  challenge::Challenge c;
  c.slug = std::move(slug);
  c.name = std::move(name);
  c.current_version = version;
  c.description = std::move(description);
  return c;
}

challenge::ChallengeVersionInfo version(std::int64_t number, std::string checksum) {
  challenge::ChallengeVersionInfo v;
  v.version = number;
  v.task_type = "cli";
  v.task_checksum = std::move(checksum);
  return v;
}

TEST(ChallengeOptions, Catalog) {
  const auto rows = challengeCatalogSelectOptions({
      ch("zeta", "Zeta", 1),
      ch("b-two", " alpha ", 2, "  Sum two\n numbers\tfast "),
      ch("a-one", "ALPHA", 1),
      ch("noversion", "Aardvark", 0),
      ch("  ", "Blank slug", 3),
      ch("unnamed", "   ", 4),
  });
  ASSERT_EQ(rows.size(), 4u);
  // A blank name sorts first; equal names by slug.
  EXPECT_EQ(rows[0], (challengeSelectOption{"unnamed", "unnamed", "unnamed · version 4"}));
  EXPECT_EQ(rows[1], (challengeSelectOption{"a-one", "ALPHA", "a-one · version 1"}));
  EXPECT_EQ(rows[2], (challengeSelectOption{"b-two", "alpha", "b-two · version 2 · Sum two numbers fast"}));
  EXPECT_EQ(rows[3].value, "zeta");
}

TEST(ChallengeOptions, VersionsHighestFirst) {
  std::vector<challenge::ChallengeVersionInfo> versions = {version(1, "abc"), version(3, std::string(64, 'f')),
                                                           version(2, "0123456789")};
  versions[1].task_type = "go_service";
  versions[1].accepted_runtimes = {"go1.22", "go1.23"};
  const auto rows = challengeVersionSelectOptions(versions);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (challengeSelectOption{"3", "Version 3", "go_service · go1.22, go1.23 · task ffffffff"}));
  EXPECT_EQ(rows[1], (challengeSelectOption{"2", "Version 2", "cli · any declared runtime · task 01234567"}));
  EXPECT_EQ(rows[2], (challengeSelectOption{"1", "Version 1", "cli · any declared runtime · task abc"}));
}

TEST(ChallengeOptions, SubmissionsNewestFirst) {
  std::vector<challenge::ChallengeSubmission> subs(4);
  subs[0].id = "sub-old-0000000";
  subs[0].attempt = 1;
  subs[0].status = "evaluated";
  subs[0].solve_mode = "manual";
  subs[0].submitted_at = Time::from_unix(1'700'000'000);
  subs[1].id = "sub-b";
  subs[1].attempt = 2;
  subs[1].status = "queued";
  subs[1].solve_mode = "ai_assisted";
  subs[1].declared.models = {"gpt-5", "Claude"};
  subs[1].submitted_at = Time::from_unix(1'793'866'290).in_offset(3600);  // 2026-11-05 08:11 UTC
  subs[2] = subs[1];
  subs[2].id = "sub-c";
  subs[2].attempt = 3;
  subs[2].implementation_evidence.emplace();
  subs[2].implementation_evidence->status = "observed";
  subs[2].implementation_evidence->models = {"o3"};
  subs[3].id = "sub-d";
  subs[3].attempt = 4;
  subs[3].status = "failed";
  subs[3].solve_mode = "autonomous";
  subs[3].implementation_evidence.emplace();
  subs[3].implementation_evidence->status = "not_qualified";
  const auto rows = challengeSubmissionSelectOptions(subs);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (challengeSelectOption{"sub-c", "Attempt 3 · queued",
                                            "ai_assisted · o3 · observed via proxy · 2026-11-05 08:11 UTC · sub-c"}));
  EXPECT_EQ(rows[1], (challengeSelectOption{"sub-b", "Attempt 2 · queued",
                                            "ai_assisted · Claude, gpt-5 · 2026-11-05 08:11 UTC · sub-b"}));
  EXPECT_EQ(rows[2].value, "sub-old-0000000");
  EXPECT_EQ(rows[2].description, "manual · 2023-11-14 22:13 UTC · sub-old-");
  EXPECT_EQ(rows[3], (challengeSelectOption{"sub-d", "Attempt 4 · failed",
                                            "autonomous · proxy capture not qualified · sub-d"}));
}

TEST(ChallengeOptions, FixedLists) {
  const auto modes = challengeSolveModeSelectOptions();
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[1], (challengeSelectOption{"ai_assisted", "AI-assisted",
                                             "A person led the work with help from AI tools"}));
  const auto vis = challengeArtifactVisibilitySelectOptions();
  ASSERT_EQ(vis.size(), 2u);
  EXPECT_EQ(vis[1].title, "Public after evaluation");
}

UniqueFd open_or_die(const char* path, int flags) {
  UniqueFd fd(::open(path, flags | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

TEST(ChallengePrompts, WithoutATerminalEveryPromptFailsAtOnce) {
  auto null_in = open_or_die("/dev/null", O_RDONLY);
  auto null_out = open_or_die("/dev/null", O_WRONLY);
  EXPECT_FALSE(challengeProxyTerminalInteractive(null_in.get(), null_out.get()));
  EXPECT_FALSE(challengeProxyTerminalInteractive(-1, -1));

  const terminalChallengePrompter prompter;
  const Context ctx = Context::background();
  const int in = null_in.get(), out = null_out.get();
  auto note = prompter.EnterNote(ctx, in, out);
  ASSERT_FALSE(note);
  EXPECT_TRUE(is(note.error(), errChallengeNeedsTerminal));
  EXPECT_EQ(note.error().text(),
            "run participant note input UI: an interactive prompt needs a terminal on both its input and its output");
  auto models = prompter.EnterModels(ctx, in, out);
  ASSERT_FALSE(models);
  EXPECT_TRUE(is(models.error(), errChallengeNeedsTerminal));
  EXPECT_TRUE(models.error().text().starts_with("run model input UI: "));
  auto mode = prompter.SelectSolveMode(ctx, in, out);
  ASSERT_FALSE(mode);
  EXPECT_TRUE(mode.error().text().starts_with("run selection UI: "));
  auto confirm = prompter.ConfirmSubmission(ctx, in, out);
  ASSERT_FALSE(confirm);
  EXPECT_FALSE(is(confirm.error(), errChallengeSelectionCanceled));

  // A terminal on one side only is not enough.
  PtyTerminal pty(24, 80);
  char path[] = "/tmp/brelvox-prompt-XXXXXX";
  UniqueFd file(::mkstemp(path));
  ::unlink(path);
  EXPECT_FALSE(challengeProxyTerminalInteractive(pty.slave(), file.get()));
  EXPECT_FALSE(challengeProxyTerminalInteractive(file.get(), pty.slave()));
  EXPECT_TRUE(challengeProxyTerminalInteractive(pty.slave(), pty.slave()));
}

TEST(ChallengePrompts, AnEmptyListDrawsNothing) {
  PtyTerminal pty(24, 80);
  const terminalChallengePrompter prompter;
  auto got = prompter.SelectChallenge(Context::background(), pty.slave(), pty.slave(),
                                      {ch("a", "A", 0), ch("b", "B", -1)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "no options are available for choose challenge");
  EXPECT_EQ(pty.output(), "");
}

// A prompt running in a terminal of its own, driven by typed keys.
class PromptInTerminal : public ::testing::Test {
 protected:
  bool screenShows(std::string_view text) { return pty.wait_for_text(text, 20s); }
  void expectRestored() {
    EXPECT_TRUE(pty.wait_for([](const VtermScreen& s) { return !s.alt_screen() && s.cursor_visible(); }, 20s));
    EXPECT_NE(pty.output().find("\x1b[?1049l"), std::string::npos);
  }

  PtyTerminal pty{24, 80};
  const terminalChallengePrompter prompter;
  const Context ctx = Context::background();
};

TEST_F(PromptInTerminal, VersionListKeys) {
  std::vector<challenge::ChallengeVersionInfo> versions;
  for (int v = 1; v <= 12; ++v) versions.push_back(version(v, "c"));
  auto done = std::async(std::launch::async,
                         [&] { return prompter.SelectVersion(ctx, pty.slave(), pty.slave(), versions); });
  ASSERT_TRUE(screenShows("● Version 12"));
  pty.with_screen([](const VtermScreen& s) { EXPECT_TRUE(s.alt_screen()); });
  pty.type("j");
  ASSERT_TRUE(screenShows("● Version 11"));
  pty.type("k");
  ASSERT_TRUE(screenShows("● Version 12"));
  pty.type("\x1b[6~");  // PgDn: a page of 8 rows
  ASSERT_TRUE(screenShows("● Version 4"));
  pty.type("\x1b[F");  // End
  ASSERT_TRUE(screenShows("● Version 1"));
  pty.type("\r");
  auto got = done.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, 1);
  expectRestored();
}

TEST_F(PromptInTerminal, EscAndCtrlCCancel) {
  for (const char* key : {"\x1b", "\x03", "q"}) {
    PtyTerminal term(24, 80);
    auto done = std::async(std::launch::async,
                           [&] { return prompter.ConfirmProxyObservation(ctx, term.slave(), term.slave()); });
    ASSERT_TRUE(term.wait_for_text("Use AI with proxy observation", 20s));
    term.type(key);
    auto got = done.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), errChallengeSelectionCanceled));
    EXPECT_EQ(got.error().text(), "selection canceled");
    EXPECT_TRUE(term.wait_for([](const VtermScreen& s) { return !s.alt_screen(); }, 20s));
  }
}

TEST_F(PromptInTerminal, ConfirmationAnswers) {
  auto done = std::async(std::launch::async, [&] { return prompter.ConfirmSubmission(ctx, pty.slave(), pty.slave()); });
  ASSERT_TRUE(screenShows("Exit without submitting"));
  pty.type("j\r");
  auto got = done.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
  expectRestored();
}

TEST_F(PromptInTerminal, NoteCtrlSSubmits) {
  auto done = std::async(std::launch::async, [&] { return prompter.EnterNote(ctx, pty.slave(), pty.slave()); });
  ASSERT_TRUE(screenShows("Add a public participant note?"));
  pty.type("used q");
  ASSERT_TRUE(screenShows("used q"));
  pty.type("\r");
  pty.type("and more");
  ASSERT_TRUE(screenShows("and more"));
  pty.type("\x13");  // ctrl+s
  auto got = done.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "used q\nand more");
  expectRestored();
}

TEST_F(PromptInTerminal, ModelsEnter) {
  auto done = std::async(std::launch::async, [&] { return prompter.EnterModels(ctx, pty.slave(), pty.slave()); });
  ASSERT_TRUE(screenShows("Which AI model or models were used?"));
  pty.type(",\r");
  ASSERT_TRUE(screenShows("enter at least one model"));
  pty.type("gpt-5, Claude\r");
  auto got = done.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{"Claude", "gpt-5"}));
  expectRestored();
}

TEST_F(PromptInTerminal, ACanceledContextEndsTheScreen) {
  auto [child, cancel] = with_cancel(ctx);
  auto done = std::async(std::launch::async, [&, c = child] { return prompter.SelectSolveMode(c, pty.slave(), pty.slave()); });
  ASSERT_TRUE(screenShows("How was this solution created?"));
  cancel();
  auto got = done.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "run selection UI: context canceled");
  expectRestored();
}

}  // namespace
}  // namespace brelvox::client
