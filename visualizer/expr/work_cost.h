#pragma once

// What the equations' work costs in budget units (work_budget.h): one unit is about one
// plain instruction of the register machine, a call of the maths library about eight, a
// tree node about three (its evaluator call costs more than a machine instruction), and a
// `memcpy` or `memset` one unit per cell on top. A program's price is fixed when it is
// compiled: what a run costs before its first loop round, and what each loop round costs.

#include <cstdint>

struct xev_bytecode;

namespace xev {

uint32_t opcodeUnits(uint8_t opcode) noexcept;
// The node's own units in the tree evaluator, without its arguments.
uint32_t nodeUnits(int function) noexcept;
// The cells a `memcpy` or `memset` of `count` touches at most, as units.
int64_t cellUnits(double count) noexcept;
// The sum of two prices, held below 2^31 so that sums of sums never overflow.
uint32_t addUnits(uint32_t a, uint64_t b) noexcept;

}  // namespace xev

// Prices the finished program: runUnits, and roundUnits of every loop-closing jump (the
// units of the instructions from its target to itself). False when a jump goes a way the
// price cannot follow: only the loop-closing instructions may jump back.
bool xev_bytecode_price(xev_bytecode* program);
