#pragma once

#include <QString>

namespace mv::test {

// The state folder of a server fixture started by ctest (MV_FIXTURE_<NAME>), or an
// empty text when the test runs without it.
QString fixtureDir(const char *name);
// One value a fixture script wrote into its state folder (e.g. "port"), trimmed.
QString fixtureValue(const char *name, const QString &key);

} // namespace mv::test
