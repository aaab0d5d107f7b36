#pragma once
// A model request made by curl through a local proxy, as an agent would make
// it: an OpenAI Responses call with a bearer key, trusting the proxy's CA.

#include <string>

#include "base/context.h"
#include "base/process.h"

namespace brelvox::test {

// data is curl's --data-binary argument: a body, or "@file". The limit is
// generous: under AddressSanitizer on a loaded 2-core machine a 16 MiB body
// takes far longer through TLS, the adapter and the queue than alone.
inline Result<ProcessOutput> curl_responses_through_proxy(const std::string& proxy_addr, const std::string& ca_path,
                                                          const std::string& data) {
  return run_capture(Context::background(),
                     {.argv = {"curl", "-sS", "--max-time", "300", "--noproxy", "", "-x", "http://" + proxy_addr,
                               "--cacert", ca_path, "-H", "content-type: application/json", "-H",
                               "authorization: Bearer sk-test", "--data-binary", data,
                               "https://api.openai.com/v1/responses"},
                      .out = Stdio::pipe(),
                      .err = Stdio::pipe()});
}

}  // namespace brelvox::test
