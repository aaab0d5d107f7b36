#include "buildinfo/build_info.h"

namespace brelvox::buildinfo {

const std::string_view Version = BRELVOX_BUILD_VERSION;
const std::string_view Commit = BRELVOX_BUILD_COMMIT;
const std::string_view Build = BRELVOX_BUILD_TIME_TEXT;
const std::string_view ReleasePublicKey = BRELVOX_BUILD_RELEASE_PUBLIC_KEY;

}  // namespace brelvox::buildinfo
