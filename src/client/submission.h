#pragma once
// The live-match submission: the text files of the workspace's src directory,
// and the check that the server's runner can start them.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/message.h"
#include "protocol/submission_file.h"

namespace brelvox::client {

// Walks dir (the directory itself first, entries in lexical order, symbolic
// links never followed) and collects every regular text file. Skipped: names
// beginning with "." (a directory with everything below it), directories named
// node_modules, vendor or __pycache__ wherever they occur, anything that is
// not a regular file, and files judged binary. A file that cannot be opened
// or read fails the whole collection: a submission never silently lacks a
// file. File names are relative to dir with the platform's separator; the
// files come in walk order and the timestamp is when the walk finished.
Result<protocol::SubmissionMsg> CollectSubmission(const std::string& dir);

// Refuses a submission the runner could not start: none, no files, or no
// supported root-level entry point (go.mod or *.go; package.json with
// scripts.start; index.js, main.js, index.html, composer.json, *.php or
// main.py).
Status ValidateSubmissionForRunner(const protocol::SubmissionMsg* submission);

// The name with backslashes as slashes, cleaned; "" for a name that is not a
// plain relative path (".", "..", "../x", "/x").
std::string cleanSubmissionFilename(std::string_view filename);

// A root package.json must define a non-blank scripts.start.
Status validatePackageJSONStartScript(const protocol::SubmissionFile& file);

// Whether a file is not to be submitted as text, judged from its first 512
// bytes (content sniffing, then UTF-8 validity). A file that cannot be opened
// counts as binary; an empty one as text.
bool isBinary(const std::string& path);

// The content sniff behind isBinary: true when data (at most 512 bytes are
// looked at) is text.
bool looksLikeText(std::string_view data);

}  // namespace brelvox::client
