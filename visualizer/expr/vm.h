#pragma once

// The register machine that runs compiled expressions. A run lives in its own stack
// frame, allocates nothing and reports no errors; two runs that share variables or
// buffers must not overlap in time. A run charges the work budget in force on its thread
// (work_budget.h) and stops when it is spent.

struct xev_bytecode;

double xev_vm_execute(const xev_bytecode* program) noexcept;
