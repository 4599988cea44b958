// The directory a test process writes in: its own, made under $TMPDIR when
// that is set, else under the build tree's test-tmp; removed when every test
// of the process passed, kept (and named on stderr) when one failed. While
// the tests run TMPDIR names it, so the programs they start write there too.
#pragma once

#include <string>

namespace zk_test {

const std::string &tmp_dir();
// A path inside tmp_dir().
std::string tmp_path(const std::string &name);

} // namespace zk_test
