// The monitors' cog methods; each monitor lives in its own file.
#include "qm_antinuke/monitors/monitors.hpp"

#include "qm_antinuke/monitors/common.hpp"

namespace qm::monitors {

void add_methods(ClassBuilder& cog) {
    add_nickname_methods(cog);
    add_timeout_methods(cog);
    add_icon_methods(cog);
}

}  // namespace qm::monitors
