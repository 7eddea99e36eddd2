// Boost.JSON is built header-only, once, into this library.
#include <boost/json/src.hpp>
