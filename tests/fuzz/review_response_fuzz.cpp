// The review's model answers on arbitrary text, decoded as each stage's
// answer and validated when decoded: refused with a fault kind, or accepted.

#include "fuzz/fuzz_support.h"
#include "reviewcontract/model_response.h"

using namespace brelvox;
using namespace brelvox::reviewcontract;

namespace {

template <class T>
void require_fault(const Result<T>& r) {
  if (!r) fuzz::require(as<ModelResponseFault>(r.error()) != nullptr, "a refusal carries its fault");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::setup(data, size);
  auto extraction = DecodeModelExtraction(raw);
  require_fault(extraction);
  if (extraction) (void)ValidateModelExtraction(*extraction);
  require_fault(DecodeModelRelationBatch(raw));
  auto verification = DecodeModelVerification(raw);
  require_fault(verification);
  if (verification) (void)ValidateModelVerification(*verification);
  auto aggregation = DecodeModelAggregation(raw);
  require_fault(aggregation);
  if (aggregation) (void)ValidateModelAggregation(*aggregation);
  return 0;
}
