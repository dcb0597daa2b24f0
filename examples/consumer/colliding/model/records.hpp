// A header of the outside program's own that shares a name with one of the
// library's. scripts/check-install puts this folder first on the include
// path: the build fails here if the library's headers ever reach it.
#pragma once
#error "an outside model/records.hpp stood in for the library's header"
