// Boost.URL in its header-only form: the one translation unit that compiles its sources.
#include <boost/url/src.hpp>
