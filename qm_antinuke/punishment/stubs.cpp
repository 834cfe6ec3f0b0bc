// Placeholder bodies until punishment lands.
#include "qm_antinuke/punishment/punishment.hpp"

namespace qm::punishment {
void add_methods(ClassBuilder&) {}
}  // namespace qm::punishment
