#pragma once

// Where the tests find the source tree and the program under test. The values
// are compiled into one generated source of the build directory, so no other
// test source depends on where the checkout lies, and a build in another clone
// reuses their cached objects.
namespace brelvox::test {

const char* source_dir();
const char* binary_path();

}  // namespace brelvox::test
