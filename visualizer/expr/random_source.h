#pragma once

// The process-wide random source behind `rand`: MT19937 seeded with 0x4141F00D.
// Shared by the tree evaluator, the register machine and native expressions; any thread
// may draw (the render thread runs frames while compile threads run init code), each
// draw taking the generator's spin lock.

#include <cstdint>

uint32_t xev_genrand_int32() noexcept;
double xev_rand_double(double limit) noexcept;
void xev_tree_reset_rand() noexcept;
void xev_bytecode_reset_rand() noexcept;

namespace xev {

enum class RandMode { Unknown, Scaled, Modulo };

// Overrides the mode read from MILKDROP_EEL_RAND_MODE; for tests.
void setRandMode(RandMode mode) noexcept;
RandMode randMode() noexcept;

}  // namespace xev
