// Placeholder until restore from backup lands.
#include "qm_antinuke/restore/restore.hpp"

namespace qm::restore {
void add_methods(ClassBuilder&) {}
}  // namespace qm::restore
