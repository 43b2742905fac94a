#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace geotrace {

/// True for a name made of labels of 1 to 63 letters, digits, '-' or '_',
/// joined by single dots, no label starting or ending with '-', an optional
/// trailing dot, and at most 254 characters counting that dot.
bool isWellFormedDomainName(std::string_view name);

/// The reverse-lookup names of an address (the first one the resolver's
/// official name, the rest its aliases) as the hop's Host: the first name,
/// fully qualified (a name containing a dot ends with one, a dotless name is
/// left as it is). Empty when there is no name or any name is ill-formed.
std::string hostFromReverseNames(const std::vector<std::string>& names);

}  // namespace geotrace
