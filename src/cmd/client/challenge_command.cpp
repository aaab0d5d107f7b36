#include "cmd/client/challenge_command.h"

#include "cmd/client/pending_commands.h"

namespace brelvox::cmd {

Status runChallengeSubmit(const Context&, int, int, int, const challenge::ChallengeClient&,
                          const client::challengePrompter&, const challengeCommandDependencies&,
                          const challengeSubmitRequest&) {
  return fail(notBuiltError("challenge submit"));
}

}  // namespace brelvox::cmd
