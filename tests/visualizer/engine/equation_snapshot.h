#pragma once

// Every value the equations of the preset on screen can leave behind, bit by bit: each
// variable of every context (read where the running block keeps it: a direct binding's
// frame for the names it uses, else the context's slot), the contexts' own memory
// buffers, the global buffer and the register block. Two runs of the same preset from the
// same start must give equal snapshots whatever evaluator ran the blocks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/visualizer/engine/engine_test_view.h"
#include "visualizer/engine/milkdrop_engine.h"
#include "visualizer/expr/context.h"
#include "visualizer/expr/memory_buffer.h"

namespace presettest {

struct SnapshotCell {
    std::string what;
    uint64_t bits;
};
using EquationSnapshot = std::vector<SnapshotCell>;

inline uint64_t bitsOf(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Nonzero cells of the first `cells` of every allocated block, or every cell when `full`.
inline void addBuffer(EquationSnapshot& out, const std::string& what, xev_memory_buffer* buffer,
                      bool full, uint32_t cells = 2048) {
    if (buffer == nullptr) return;
    for (uint32_t block = 0; block < kXevBlockCount; ++block) {
        const double* values = buffer->blocks[block];
        if (values == nullptr) continue;
        const uint32_t n = full ? kXevBlockSize : cells;
        for (uint32_t i = 0; i < n; ++i) {
            if (values[i] != 0.0 || full) {
                out.push_back({what + "[" + std::to_string(block * kXevBlockSize + i) + "]",
                               bitsOf(values[i])});
            }
        }
    }
}

inline void addContext(EquationSnapshot& out, const std::string& what,
                       visualizer::ExpressionContext* context, visualizer::AotBinding* direct,
                       bool full) {
    if (context == nullptr) return;
    for (const auto& entry : context->evaluator()->variables) {
        double value = entry->value;
        if (direct != nullptr && direct->direct) {
            if (const double* cell = direct->cellOf(entry->name.c_str())) value = *cell;
        }
        out.push_back({what + "." + entry->name, bitsOf(value)});
    }
    addBuffer(out, what + ".megabuf", expr_eval_context_get_memory(context->evaluator()), full);
}

inline EquationSnapshot equationSnapshot(visualizer::MilkDropEngine& engine, bool full) {
    EquationSnapshot out;
    auto& s = engineView(engine).current();
    addContext(out, "frame", s.frameContext.get(), nullptr, full);
    addContext(out, "vertex", s.vertexContext.get(), nullptr, full);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        addContext(out, "shape" + n, engineView(engine).shapes()[i].context.get(),
                   engineView(engine).shapes()[i].aotFrame.get(), full);
        addContext(out, "wave" + n, engineView(engine).waves()[i].frameContext.get(),
                   engineView(engine).waves()[i].aotFrame.get(), full);
        addContext(out, "point" + n, engineView(engine).waves()[i].pointContext.get(),
                   engineView(engine).waves()[i].aotPoint.get(), full);
    }
    addContext(out, "sprite", engineView(engine).sprite().context.get(), nullptr, full);
    addBuffer(out, "gmegabuf", s.globalMemory.get(), full);
    for (int r = 0; r < visualizer::kGlobalVariableCount; ++r) {
        out.push_back({"reg" + std::to_string(r), bitsOf(s.globalVariables[r])});
    }
    return out;
}

// Equal names in equal order with equal bits; the first difference fails the test.
inline void expectSameSnapshot(const EquationSnapshot& x, const EquationSnapshot& y,
                               const std::string& what) {
    if (x.size() != y.size()) {
        std::set<std::string> a, b;
        for (const SnapshotCell& c : x) a.insert(c.what);
        for (const SnapshotCell& c : y) b.insert(c.what);
        std::string only;
        for (const std::string& n : a) only += b.count(n) == 0 ? " <" + n : "";
        for (const std::string& n : b) only += a.count(n) == 0 ? " >" + n : "";
        FAIL() << what << ": different values held:" << only;
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(x[i].what, y[i].what) << what;
        ASSERT_EQ(x[i].bits, y[i].bits) << what << " " << x[i].what;
    }
}

}  // namespace presettest
