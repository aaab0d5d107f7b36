#pragma once
// Every interactive choice of the Open Challenge flows goes through one
// interface, so that commands can be driven by a script in tests; the
// terminal implementation shows each question as a small full-screen screen
// in the alternate screen, reading keys from the input and drawing on the
// output the caller passes (the commands pass standard input and standard
// error, so standard output carries only results).
//
// A player who leaves a screen gets errChallengeSelectionCanceled, unwrapped.
// A prompt asked for where the input or the output is not a terminal fails
// at once (errChallengeNeedsTerminal) instead of waiting on a pipe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "challenge/api_client.h"
#include "challenge/records.h"
#include "client/challenge/challenge_screens.h"

namespace brelvox::client {

inline const Sentinel errChallengeSelectionCanceled{"selection canceled"};
inline const Sentinel errChallengeNeedsTerminal{
    "an interactive prompt needs a terminal on both its input and its output"};

// Both descriptors are terminals. A character device that is not one
// (/dev/null) does not count.
bool challengeProxyTerminalInteractive(int input_fd, int output_fd);

class challengePrompter {
 public:
  virtual ~challengePrompter() = default;

  // True to observe through the proxy.
  virtual Result<bool> ConfirmProxyObservation(const Context& ctx, int in, int out) const = 0;
  // True to submit now.
  virtual Result<bool> ConfirmSubmission(const Context& ctx, int in, int out) const = 0;
  // At least one model.
  virtual Result<std::vector<std::string>> EnterModels(const Context& ctx, int in, int out) const = 0;
  // Possibly empty.
  virtual Result<std::string> EnterNote(const Context& ctx, int in, int out) const = 0;
  virtual Result<challenge::ArtifactVisibility> SelectArtifactVisibility(const Context& ctx, int in,
                                                                         int out) const = 0;
  // The chosen challenge's slug.
  virtual Result<std::string> SelectChallenge(const Context& ctx, int in, int out,
                                              const std::vector<challenge::Challenge>& challenges) const = 0;
  virtual Result<challenge::SolveMode> SelectSolveMode(const Context& ctx, int in, int out) const = 0;
  // The chosen submission's id.
  virtual Result<std::string> SelectSubmission(const Context& ctx, int in, int out,
                                               const std::vector<challenge::ChallengeSubmission>& submissions) const = 0;
  // A positive version number.
  virtual Result<std::int64_t> SelectVersion(const Context& ctx, int in, int out,
                                             const std::vector<challenge::ChallengeVersionInfo>& versions) const = 0;
};

class terminalChallengePrompter final : public challengePrompter {
 public:
  Result<bool> ConfirmProxyObservation(const Context& ctx, int in, int out) const override;
  Result<bool> ConfirmSubmission(const Context& ctx, int in, int out) const override;
  Result<std::vector<std::string>> EnterModels(const Context& ctx, int in, int out) const override;
  Result<std::string> EnterNote(const Context& ctx, int in, int out) const override;
  Result<challenge::ArtifactVisibility> SelectArtifactVisibility(const Context& ctx, int in, int out) const override;
  Result<std::string> SelectChallenge(const Context& ctx, int in, int out,
                                      const std::vector<challenge::Challenge>& challenges) const override;
  Result<challenge::SolveMode> SelectSolveMode(const Context& ctx, int in, int out) const override;
  Result<std::string> SelectSubmission(const Context& ctx, int in, int out,
                                       const std::vector<challenge::ChallengeSubmission>& submissions) const override;
  Result<std::int64_t> SelectVersion(const Context& ctx, int in, int out,
                                     const std::vector<challenge::ChallengeVersionInfo>& versions) const override;
};

// Runs one list to its end: the chosen row's value, or
// errChallengeSelectionCanceled; "run selection UI: ..." when the screen
// could not run; the list's own refusal of no rows, unwrapped.
Result<std::string> runChallengeSelect(const Context& ctx, int in, int out, std::string title,
                                       std::vector<challengeSelectOption> options);

// The rows of the data-driven lists.
std::vector<challengeSelectOption> challengeCatalogSelectOptions(std::vector<challenge::Challenge> challenges);
std::vector<challengeSelectOption> challengeVersionSelectOptions(
    std::vector<challenge::ChallengeVersionInfo> versions);
std::vector<challengeSelectOption> challengeSubmissionSelectOptions(
    std::vector<challenge::ChallengeSubmission> submissions);
std::vector<challengeSelectOption> challengeSolveModeSelectOptions();
std::vector<challengeSelectOption> challengeArtifactVisibilitySelectOptions();

}  // namespace brelvox::client
