#include "geodb/database.h"

namespace geodb {

struct Database::Impl {
  std::vector<std::string> files;
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

geotrace::Result<std::shared_ptr<const Database>> Database::Load(const DataFiles&) {
  return {nullptr, geotrace::Error("geodb: loading is not implemented yet")};
}

Answer Database::Lookup(const IpAddress&) const {
  Answer answer;
  answer.message = "no data loaded";
  return answer;
}

std::string Database::Describe() const { return "no data"; }

std::vector<std::string> Database::WatchedFiles() const { return impl_->files; }

}  // namespace geodb
