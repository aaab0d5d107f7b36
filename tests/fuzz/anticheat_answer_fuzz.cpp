// The assessment API's answers on arbitrary bytes: refused with a decode or
// validation error, or read into a record that is valid for the subject
// asked for, whose own JSON reads back as the same record, and whose text
// form holds nothing a terminal would act on.

#include "anticheat/assessment.h"
#include "anticheat/assessment_report.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;
using namespace brelvox::anticheat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::setup(data, size);
  const SubjectRef subject{"challenge_submission", "sub-1", ""};
  auto rec = decodeAnticheatAssessment(raw, subject);
  if (!rec) {
    const std::string text = rec.error().text();
    fuzz::require(text.starts_with("decode agent anticheat response: ") ||
                      text.starts_with("invalid agent anticheat response: "),
                  "a refusal names the step that refused");
    return 0;
  }
  fuzz::require(validateAnticheatAssessment(subject, *rec).has_value(), "a returned record is valid");
  auto back = decodeAnticheatAssessment(encodeAnticheatJSON(*rec), subject);
  fuzz::require(back.has_value(), "a record's own JSON reads back");
  fuzz::require(*back == *rec, "a record's own JSON reads back unchanged");
  for (const unsigned char c : formatAnticheatAssessment(*rec)) {
    fuzz::require(c == '\n' || (c >= 0x20 && c != 0x7f), "the text form carries no control characters");
  }
  return 0;
}
