#pragma once

// The register program of a compiled expression: instructions over 256 double
// registers, a constant pool, the variable slots and the memory buffers it uses.
// Built once per compile and never changed afterwards.

#include <cstdint>

struct xev_memory_buffer;

enum xev_opcode : uint8_t {
    OP_NOP,
    OP_END,
    OP_LOAD_CONST,
    OP_LOAD_VAR,
    OP_MOV,
    OP_ADD,
    OP_SUB,
    OP_MUL,
    OP_DIV,
    OP_MOD,
    OP_NEG,
    OP_POW,
    OP_EQ,
    OP_NE,
    OP_LT,
    OP_GT,
    OP_LE,
    OP_GE,
    OP_NOT,
    OP_BAND,
    OP_BOR,
    OP_JMP,
    OP_JZ,
    OP_JNZ,
    OP_STORE_IND,
    OP_ADD_IND,
    OP_SUB_IND,
    OP_MUL_IND,
    OP_DIV_IND,
    OP_MOD_IND,
    OP_POW_IND,
    OP_OR_IND,
    OP_AND_IND,
    OP_SIN,
    OP_COS,
    OP_TAN,
    OP_ASIN,
    OP_ACOS,
    OP_ATAN,
    OP_ATAN2,
    OP_SQR,
    OP_SQRT,
    OP_EXP,
    OP_LOG,
    OP_LOG10,
    OP_ABS,
    OP_MIN,
    OP_MAX,
    OP_SIGN,
    OP_FLOOR,
    OP_CEIL,
    OP_RAND,
    OP_INVSQRT,
    OP_SIGMOID,
    OP_BITOR,
    OP_BITAND,
    OP_MEM,
    OP_MEM2,
    OP_FREEMBUF,
    OP_MEMCPY,
    OP_MEMSET,
    OP_LOOP_INIT,
    OP_LOOP_NEXT,
    OP_WHILE_NEXT,
    OP_STORE_VAR,
    OP_ADD_VAR,
    OP_SUB_VAR,
    OP_MUL_VAR,
    OP_SQR_VAR,
    OP_ADD_VAR_REG,
    OP_MUL_VAR_REG,
    OP_LE_CONST,
    OP_LT_CONST,
    OP_WHILE_AND_NEXT,
    OP_SUMSQ_VAR,
    OP_DIFFSQ_VAR,
    OP_COPY_VAR,
    OP_SUMSQ,
    OP_DIFFSQ,
    OP_ADD_CONST,
    OP_MUL_CONST,
    OP_SUB_CONST,
    OP_RSUB_CONST,
    OP_ADD_MULC,  // a + k * b
    OP_SUB_MULC,  // a - k * b
    OP_MULC_SUB,  // k * a - b
    OP_MULC_MUL,  // (k * a) * b
    // Two constants, their pool indices packed in imm (low half k, high half m).
    OP_LIN_ADD,      // k * a + m * b
    OP_LIN_SUB,      // k * a - m * b
    OP_AFFINE_ADD,   // k + m * a
    OP_AFFINE_SUB,   // m * a - k
    OP_AFFINE_RSUB,  // k - m * a
    // Four registers, c and e in imm's two low bytes.
    OP_SUMSQ_SUB,  // (a - b)^2 + (c - e)^2
    OP_DIST_SUB,   // sqrt(|(a - b)^2 + (c - e)^2|)
    // The sine or cosine of k * a +/- m * b, the constants' indices packed as above.
    OP_SIN_LIN_ADD,
    OP_SIN_LIN_SUB,
    OP_COS_LIN_ADD,
    OP_COS_LIN_SUB,
    OP_COUNT
};

static_assert(OP_COUNT == 98, "98 opcodes");

// The imm of an instruction over two constants, or false when an index does not fit its half.
inline bool xev_pack_constants(uint32_t k, uint32_t m, uint32_t* imm) {
    if (k > 0xffff || m > 0xffff) return false;
    *imm = k | (m << 16);
    return true;
}

// The imm of an instruction over four registers: the third and the fourth.
inline uint32_t xev_pack_registers(uint8_t c, uint8_t e) { return c | (uint32_t{e} << 8); }
inline uint8_t xev_third_register(uint32_t imm) { return static_cast<uint8_t>(imm); }
inline uint8_t xev_fourth_register(uint32_t imm) { return static_cast<uint8_t>(imm >> 8); }

struct xev_instruction {
    uint8_t opcode;
    uint8_t d;
    uint8_t a;
    uint8_t b;
    uint32_t imm;
};

template <typename T>
struct xev_array {
    T* items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

struct xev_bytecode {
    xev_array<xev_instruction> code;
    xev_array<double> constants;
    xev_array<double*> variables;
    xev_array<xev_memory_buffer*> buffers;
    // Registers 0 .. cachedCount-1 hold the variables for the whole run. They are loaded at
    // its start except those the program writes before anything can read them, and only
    // those the program can write are stored back at its end.
    xev_array<uint8_t> loaded;
    xev_array<uint8_t> stored;
    uint8_t cachedCount = 0;
    // The price of a run (work_cost.h): units taken before the first instruction, and those
    // of one more round for each loop-closing jump, by instruction (0 elsewhere).
    uint32_t runUnits = 0;
    xev_array<uint32_t> roundUnits;
};

inline constexpr int kXevRegisterCount = 256;
inline constexpr int kXevMaxCachedVariables = 200;

xev_bytecode* xev_bytecode_create();
void xev_bytecode_destroy(xev_bytecode* program);

// Appends to one of the program's arrays, growing it from `initial` by doubling;
// the index of the item, or -1 when memory ran out.
int64_t xev_bytecode_append_instruction(xev_bytecode* program, const xev_instruction& instruction);
// Appends without looking for an equal constant: the compiler keeps its own index.
int64_t xev_bytecode_append_constant(xev_bytecode* program, double value);
int64_t xev_bytecode_add_variable(xev_bytecode* program, double* slot);
int64_t xev_bytecode_add_mem_buf(xev_bytecode* program, xev_memory_buffer* buffer);
int64_t xev_bytecode_add_loaded(xev_bytecode* program, uint8_t variableRegister);
int64_t xev_bytecode_add_stored(xev_bytecode* program, uint8_t variableRegister);
