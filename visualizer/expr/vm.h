#pragma once

// The register machine that runs compiled expressions. A run lives in its own stack
// frame, allocates nothing and reports no errors; two runs that share variables or
// buffers must not overlap in time.

struct xev_bytecode;

double xev_vm_execute(const xev_bytecode* program) noexcept;
