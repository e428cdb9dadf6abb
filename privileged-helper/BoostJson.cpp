// Boost.JSON's compiled part, built into the helper so that it needs no Boost library at run
// time.
#include <boost/json/src.hpp>
