// Boost.JSON, built header-only once, for the tests, the fuzz oracle and the
// benchmarks: a second, independent reader of what the program's own JSON
// reader and writer handle. The program itself does not use it.
#include <boost/json/src.hpp>
