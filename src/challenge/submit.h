#pragma once
// Submitting a workspace: cheap local checks first, then the server's
// readiness answer before any file of src/ is read, then the archive built,
// checked again as the server will check it, and uploaded as one multipart
// form. Also the submission list, status and polling.

#include <string>

#include "base/error.h"
#include "challenge/api_client.h"
#include "challenge/records.h"
#include "challenge/workspace.h"
#include "runmeta/declared_environment.h"

namespace brelvox::challenge {

struct ChallengeSubmitOptions {
  std::string Directory;  // the workspace; empty means "."
  SolveMode Mode;         // "manual", "ai_assisted" or "autonomous"
  runmeta::DeclaredEnvironment Declared;  // its client part is replaced by ours
  std::string Note;       // raw
  bool PublicArtifact = false;
  std::string ObservationSessionID;  // empty: none
};

// "brelvox" with this build's version, build time and commit.
runmeta::ClientIdentity currentClientIdentity();

// Whether a submission status ends a poll.
bool finalSubmissionStatus(std::string_view status);

}  // namespace brelvox::challenge
