/*
 * Owns the memory of a compiled program: creates it, grows its arrays on the C heap and frees
 * everything again. Instructions and constants are always appended, while variables, buffers and
 * the loaded and stored register lists return the index of an equal entry if there is one. Indices
 * stay valid as an array grows, but pointers into its items do not.
 */
#include "visualizer/expr/bytecode.h"

#include <cstdlib>
#include <new>

namespace {

template <typename T>
int64_t append(xev_array<T>& array, const T& item, uint32_t initial) {
    if (array.count == array.capacity) {
        const uint32_t capacity = array.capacity ? array.capacity * 2 : initial;
        // At a capacity of 2^31 the doubling wraps to 0, which this catches before realloc is
        // asked for too little.
        if (capacity <= array.capacity) return -1;
        void* grown = std::realloc(array.items, sizeof(T) * capacity);
        if (!grown) return -1;
        // Replaced only on success: a failed realloc leaves the old block alive, and items must
        // still point at it to be freed.
        array.items = static_cast<T*>(grown);
        array.capacity = capacity;
    }
    array.items[array.count] = item;
    return array.count++;
}

template <typename T>
int64_t findOrAppend(xev_array<T>& array, const T& item, uint32_t initial) {
    for (uint32_t i = 0; i < array.count; ++i) {
        if (array.items[i] == item) return i;
    }
    return append(array, item, initial);
}

}  // namespace

xev_bytecode* xev_bytecode_create() {
    void* memory = std::calloc(1, sizeof(xev_bytecode));
    return memory ? new (memory) xev_bytecode : nullptr;
}

void xev_bytecode_destroy(xev_bytecode* program) {
    if (!program) return;
    std::free(program->code.items);
    std::free(program->constants.items);
    std::free(program->variables.items);
    std::free(program->buffers.items);
    std::free(program->loaded.items);
    std::free(program->stored.items);
    std::free(program->roundUnits.items);
    // The object was built by placement new in calloc memory, so destructor and free are separate
    // steps, in this order.
    program->~xev_bytecode();
    std::free(program);
}

int64_t xev_bytecode_append_instruction(xev_bytecode* program, const xev_instruction& instruction) {
    return append(program->code, instruction, 64);
}

int64_t xev_bytecode_append_constant(xev_bytecode* program, double value) {
    return append(program->constants, value, 32);
}

int64_t xev_bytecode_add_variable(xev_bytecode* program, double* slot) {
    return findOrAppend(program->variables, slot, 32);
}

int64_t xev_bytecode_add_mem_buf(xev_bytecode* program, xev_memory_buffer* buffer) {
    return findOrAppend(program->buffers, buffer, 4);
}

int64_t xev_bytecode_add_loaded(xev_bytecode* program, uint8_t variableRegister) {
    return findOrAppend(program->loaded, variableRegister, 16);
}

int64_t xev_bytecode_add_stored(xev_bytecode* program, uint8_t variableRegister) {
    return findOrAppend(program->stored, variableRegister, 16);
}
