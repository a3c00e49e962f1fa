// preset_aot_gen OUTPUT.cpp PRESET...: writes the native forms of the presets' equation
// blocks and a registry of them.
//
// Each block is compiled by the evaluator exactly as the engine compiles it; the register
// program that the compiler builds from the folded tree is then written out instruction
// by instruction as C++, with the machine's own helper functions, so the native form keeps
// every rounding, guard and jump of the machine and pays the work budget as it does. Each
// random draw is its own statement, so draws happen in program order. Constants are printed
// as hex floats. A block for which the compiler builds no register program gets no native
// form (the machine's fallback, the tree, runs instead). Beside the registry it writes the
// text each form was made from, so that the engine binds a form only to the very text it
// was generated from.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "visualizer/expr/bytecode.h"
#include "visualizer/expr/context.h"
#include "visualizer/expr/expr_eval.h"
#include "visualizer/presets/aot_registry.h"
#include "visualizer/presets/preset_parser.h"

namespace {

using visualizer::Preset;

std::string hexDouble(double v) {
    if (std::isnan(v)) return "std::numeric_limits<double>::quiet_NaN()";
    if (std::isinf(v)) {
        return v > 0 ? "std::numeric_limits<double>::infinity()"
                     : "-std::numeric_limits<double>::infinity()";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Block {
    std::string function;  // empty: no native form
    std::string namesSymbol;
    int32_t count = 0;
};

class Generator {
public:
    // The native form of one block's code, or an empty block.
    Block generate(const std::string& code) {
        Block block;
        if (code.empty()) return block;
        double regs[100] = {};
        expr_eval_mem_buffer global = expr_eval_memory_buffer_create();
        expr_eval_context* context = expr_eval_context_create(global, regs);
        expr_eval_code* compiled = expr_eval_code_compile(context, code.c_str());
        if (compiled != nullptr && compiled->bytecode != nullptr) {
            block = write(*compiled->bytecode, context, regs, global);
        }
        expr_eval_code_destroy(compiled);
        expr_eval_context_destroy(context);
        expr_eval_memory_buffer_destroy(global);
        return block;
    }

    std::string functions;

private:
    Block write(const xev_bytecode& program, expr_eval_context* context, double* regs,
                expr_eval_mem_buffer global) {
        std::map<const double*, std::string> names;
        for (const auto& entry : context->variables) names[&entry->value] = entry->name;
        for (int i = 0; i < 100; ++i) {
            char reg[16];
            std::snprintf(reg, sizeof reg, "reg%02d", i);
            names[regs + i] = reg;
        }
        std::vector<std::string> varNames;
        for (uint32_t i = 0; i < program.variables.count; ++i) {
            auto it = names.find(program.variables.items[i]);
            if (it == names.end()) return {};  // a slot this generator cannot name
            varNames.push_back(it->second);
        }
        const int count = static_cast<int>(varNames.size());
        if (count == 0) return {};
        std::vector<std::string> buffers;
        for (uint32_t i = 0; i < program.buffers.count; ++i) {
            const bool isGlobal = program.buffers.items[i] == global;
            if (!isGlobal && program.buffers.items[i] != expr_eval_context_get_memory(context)) {
                return {};
            }
            buffers.push_back(isGlobal ? "G" : "M");
        }

        std::set<uint32_t> targets;
        int maxRegister = program.cachedCount;
        for (uint32_t i = 0; i < program.code.count; ++i) {
            const xev_instruction& in = program.code.items[i];
            switch (in.opcode) {
                case OP_JMP:
                case OP_JZ:
                case OP_JNZ:
                case OP_LOOP_INIT:
                case OP_LOOP_NEXT:
                case OP_WHILE_NEXT:
                case OP_WHILE_AND_NEXT:
                    targets.insert(in.imm);
                    break;
                default:
                    break;
            }
            maxRegister = std::max({maxRegister, in.d + 1, in.a + 1, in.b + 1});
        }

        std::ostringstream body;
        // The run pays as the machine's does (work_budget.h): its price first, each further
        // loop round at the jump back, memcpy and memset by their cells; a run that cannot
        // pay stores its variables and ends.
        bool metered = false;
        const auto payRound = [&](uint32_t at) {
            return "if (!meter.spend(" + std::to_string(program.roundUnits.items[at]) +
                   ")) goto stopped;";
        };
        const auto K = [&](uint32_t index) { return hexDouble(program.constants.items[index]); };
        const auto V = [&](uint32_t index) { return "f[" + std::to_string(index) + "]"; };
        const auto R = [](int r) { return "R[" + std::to_string(r) + "]"; };
        for (int i = 0; i < program.cachedCount; ++i) {
            body << "    R[" << i << "] = f[" << i << "];\n";
        }
        for (uint32_t i = 0; i < program.code.count; ++i) {
            const xev_instruction& in = program.code.items[i];
            if (targets.count(i) != 0) body << "L" << i << ":\n";
            const std::string d = R(in.d), a = R(in.a), b = R(in.b);
            const std::string jump = "goto L" + std::to_string(in.imm) + ";";
            auto line = [&](const std::string& text) { body << "    " << text << "\n"; };
            switch (in.opcode) {
                case OP_NOP:
                    break;
                case OP_END:
                    for (int k = 0; k < program.cachedCount; ++k) {
                        line("f[" + std::to_string(k) + "] = R[" + std::to_string(k) + "];");
                    }
                    line("return;");
                    break;
                case OP_LOAD_CONST:
                    line(d + " = " + K(in.imm) + ";");
                    break;
                case OP_LOAD_VAR:
                    line(d + " = " + V(in.imm) + "; A[" + std::to_string(in.d) + "] = &" +
                         V(in.imm) + ";");
                    break;
                case OP_MOV:
                    line(d + " = " + a + ";");
                    break;
                case OP_ADD:
                    line(d + " = " + a + " + " + b + ";");
                    break;
                case OP_SUB:
                    line(d + " = " + a + " - " + b + ";");
                    break;
                case OP_MUL:
                    line(d + " = " + a + " * " + b + ";");
                    break;
                case OP_DIV:
                    line(d + " = xev::divide(" + a + ", " + b + ");");
                    break;
                case OP_MOD:
                    line(d + " = xev::remainder64(" + a + ", " + b + ");");
                    break;
                case OP_NEG:
                    line(d + " = -" + a + ";");
                    break;
                case OP_POW:
                    line(d + " = xev::power(" + a + ", " + b + ");");
                    break;
                case OP_EQ:
                    line(d + " = xev::equal(" + a + ", " + b + ");");
                    break;
                case OP_NE:
                    line(d + " = xev::notEqual(" + a + ", " + b + ");");
                    break;
                case OP_LT:
                    line(d + " = xev::boolValue(" + a + " < " + b + ");");
                    break;
                case OP_GT:
                    line(d + " = xev::boolValue(" + a + " > " + b + ");");
                    break;
                case OP_LE:
                    line(d + " = xev::boolValue(" + a + " <= " + b + ");");
                    break;
                case OP_GE:
                    line(d + " = xev::boolValue(" + a + " >= " + b + ");");
                    break;
                case OP_NOT:
                    line(d + " = xev::logicalNot(" + a + ");");
                    break;
                case OP_BAND:
                    line(d + " = xev::band(" + a + ", " + b + ");");
                    break;
                case OP_BOR:
                    line(d + " = xev::bor(" + a + ", " + b + ");");
                    break;
                case OP_JMP:
                    line(jump);
                    break;
                case OP_JZ:
                    line("if (!(std::fabs(" + a + ") >= xev::kTruthEpsilon)) " + jump);
                    break;
                case OP_JNZ:
                    line("if (std::fabs(" + a + ") > xev::kTruthEpsilon) " + jump);
                    break;
                case OP_STORE_IND:
                    line("{ const double v = " + b + "; double* t = A[" + std::to_string(in.a) +
                         "]; *t = v; " + d + " = v; A[" + std::to_string(in.d) + "] = t; }");
                    break;
                case OP_ADD_IND:
                case OP_SUB_IND:
                case OP_MUL_IND:
                case OP_DIV_IND:
                case OP_MOD_IND:
                case OP_POW_IND:
                case OP_OR_IND:
                case OP_AND_IND: {
                    static const char* const kExpr[] = {"t + v",
                                                        "t - v",
                                                        "t * v",
                                                        "xev::divide(t, v)",
                                                        "xev::remainder64(t, v)",
                                                        "xev::power(t, v)",
                                                        "xev::bitOr(t, v)",
                                                        "xev::bitAnd(t, v)"};
                    line("{ double* p = A[" + std::to_string(in.d) +
                         "]; const double t = *p; const double v = " + a + "; const double r = " +
                         kExpr[in.opcode - OP_ADD_IND] + "; *p = r; " + d + " = r; }");
                    break;
                }
                case OP_SIN:
                    line(d + " = std::sin(" + a + ");");
                    break;
                case OP_COS:
                    line(d + " = std::cos(" + a + ");");
                    break;
                case OP_TAN:
                    line(d + " = std::tan(" + a + ");");
                    break;
                case OP_ASIN:
                    line(d + " = xev::guardedAsin(" + a + ");");
                    break;
                case OP_ACOS:
                    line(d + " = xev::guardedAcos(" + a + ");");
                    break;
                case OP_ATAN:
                    line(d + " = std::atan(" + a + ");");
                    break;
                case OP_ATAN2:
                    line(d + " = std::atan2(" + a + ", " + b + ");");
                    break;
                case OP_SQR:
                    line(d + " = " + a + " * " + a + ";");
                    break;
                case OP_SQRT:
                    line(d + " = std::sqrt(std::fabs(" + a + "));");
                    break;
                case OP_EXP:
                    line(d + " = std::exp(" + a + ");");
                    break;
                case OP_LOG:
                    line(d + " = xev::guardedLog(" + a + ");");
                    break;
                case OP_LOG10:
                    line(d + " = xev::guardedLog10(" + a + ");");
                    break;
                case OP_ABS:
                    line(d + " = std::fabs(" + a + ");");
                    break;
                case OP_MIN:
                    line(d + " = xev::minimum(" + a + ", " + b + ");");
                    break;
                case OP_MAX:
                    line(d + " = xev::maximum(" + a + ", " + b + ");");
                    break;
                case OP_SIGN:
                    line(d + " = xev::sign(" + a + ");");
                    break;
                case OP_FLOOR:
                    line(d + " = std::floor(" + a + ");");
                    break;
                case OP_CEIL:
                    line(d + " = std::ceil(" + a + ");");
                    break;
                case OP_RAND:
                    line(d + " = xev_rand_double(" + a + ");");
                    break;
                case OP_INVSQRT:
                    line(d + " = xev::invsqrt(" + a + ");");
                    break;
                case OP_SIGMOID:
                    line(d + " = xev::sigmoid(" + a + ", " + b + ");");
                    break;
                case OP_BITOR:
                    line(d + " = xev::bitOr(" + a + ", " + b + ");");
                    break;
                case OP_BITAND:
                    line(d + " = xev::bitAnd(" + a + ", " + b + ");");
                    break;
                case OP_MEM:
                case OP_MEM2:
                    line("{ double* c = xev_memory_allocate(" + buffers[in.imm] +
                         ", xev::memIndex(" + a + ")); if (c) { " + d + " = *c; A[" +
                         std::to_string(in.d) + "] = c; } else { " + d + " = 0.0; A[" +
                         std::to_string(in.d) + "] = &" + d + "; } }");
                    break;
                case OP_FREEMBUF:
                    line("xev_memory_free_block(" + buffers[in.imm] + ", xev::memIndex(" + a +
                         "));");
                    break;
                case OP_MEMCPY:
                case OP_MEMSET:
                    metered = true;
                    line("if (!meter.spend(xev::cellUnits(" + b + "))) goto stopped;");
                    line("S[0] = " + d + "; S[1] = " + a + "; S[2] = " + b + "; " +
                         (in.opcode == OP_MEMCPY ? "xev_memory_copy(" : "xev_memory_set(") +
                         buffers[in.imm] + ", &S[0], &S[1], &S[2]); " + d + " = S[0]; A[" +
                         std::to_string(in.d) + "] = &S[0];");
                    break;
                case OP_LOOP_INIT:
                    line("{ const int64_t n = xev::loopCount(" + a + "); if (n <= 0) " + jump +
                         " " + d + " = static_cast<double>(n); }");
                    break;
                case OP_LOOP_NEXT:
                case OP_WHILE_AND_NEXT:
                    metered = true;
                    line(d + " -= 1.0; if (" + d + " > 0.0) { " + payRound(i) + " " + jump + " }");
                    break;
                case OP_WHILE_NEXT:
                    metered = true;
                    line(b + " -= 1.0; if (std::fabs(" + a + ") > xev::kTruthEpsilon && " + b +
                         " > 0.0) { " + payRound(i) + " " + jump + " }");
                    break;
                case OP_STORE_VAR:
                    line(V(in.imm) + " = " + a + "; " + d + " = " + a + ";");
                    break;
                case OP_ADD_VAR:
                    line(d + " = (" + V(in.imm) + " += " + a + ");");
                    break;
                case OP_SUB_VAR:
                    line(d + " = (" + V(in.imm) + " -= " + a + ");");
                    break;
                case OP_MUL_VAR:
                    line(d + " = (" + V(in.imm) + " *= " + a + ");");
                    break;
                case OP_SQR_VAR:
                    line(d + " = " + V(in.imm) + " * " + V(in.imm) + ";");
                    break;
                case OP_ADD_VAR_REG:
                    line(d + " = " + V(in.imm) + " + " + a + ";");
                    break;
                case OP_MUL_VAR_REG:
                    line(d + " = " + V(in.imm) + " * " + a + ";");
                    break;
                case OP_LE_CONST:
                    line(d + " = xev::boolValue(" + a + " <= " + K(in.imm) + ");");
                    break;
                case OP_LT_CONST:
                    line(d + " = xev::boolValue(" + a + " < " + K(in.imm) + ");");
                    break;
                case OP_SUMSQ_VAR:
                    line("{ const double x = " + V(in.a) + "; const double y = " + V(in.imm) +
                         "; " + d + " = x * x + y * y; }");
                    break;
                case OP_DIFFSQ_VAR:
                    line("{ const double x = " + V(in.a) + "; const double y = " + V(in.imm) +
                         "; " + d + " = x * x - y * y; }");
                    break;
                case OP_COPY_VAR:
                    line(V(in.imm) + " = " + V(in.a) + "; " + d + " = " + V(in.imm) + ";");
                    break;
                case OP_SUMSQ:
                    line(d + " = " + a + " * " + a + " + " + b + " * " + b + ";");
                    break;
                case OP_DIFFSQ:
                    line(d + " = " + a + " * " + a + " - " + b + " * " + b + ";");
                    break;
                case OP_ADD_CONST:
                    line(d + " = " + K(in.imm) + " + " + a + ";");
                    break;
                case OP_MUL_CONST:
                    line(d + " = " + K(in.imm) + " * " + a + ";");
                    break;
                case OP_SUB_CONST:
                    line(d + " = " + a + " - " + K(in.imm) + ";");
                    break;
                case OP_RSUB_CONST:
                    line(d + " = " + K(in.imm) + " - " + a + ";");
                    break;
                case OP_ADD_MULC:
                    line(d + " = " + a + " + " + K(in.imm) + " * " + b + ";");
                    break;
                case OP_SUB_MULC:
                    line(d + " = " + a + " - " + K(in.imm) + " * " + b + ";");
                    break;
                case OP_MULC_SUB:
                    line(d + " = " + K(in.imm) + " * " + a + " - " + b + ";");
                    break;
                case OP_MULC_MUL:
                    line(d + " = (" + K(in.imm) + " * " + a + ") * " + b + ";");
                    break;
                case OP_LIN_ADD:
                case OP_LIN_SUB:
                    line(d + " = " + K(in.imm & 0xffff) + " * " + a +
                         (in.opcode == OP_LIN_ADD ? " + " : " - ") + K(in.imm >> 16) + " * " + b +
                         ";");
                    break;
                case OP_SIN_LIN_ADD:
                case OP_SIN_LIN_SUB:
                case OP_COS_LIN_ADD:
                case OP_COS_LIN_SUB: {
                    const bool sine = in.opcode == OP_SIN_LIN_ADD || in.opcode == OP_SIN_LIN_SUB;
                    const bool add = in.opcode == OP_SIN_LIN_ADD || in.opcode == OP_COS_LIN_ADD;
                    line(d + " = std::" + (sine ? "sin(" : "cos(") + K(in.imm & 0xffff) + " * " +
                         a + (add ? " + " : " - ") + K(in.imm >> 16) + " * " + b + ");");
                    break;
                }
                case OP_SUMSQ_SUB:
                case OP_DIST_SUB: {
                    const std::string sum = "u * u + v * v";
                    line("{ const double u = " + a + " - " + b +
                         "; const double v = " + R(xev_third_register(in.imm)) + " - " +
                         R(xev_fourth_register(in.imm)) + "; " + d + " = " +
                         (in.opcode == OP_DIST_SUB ? "std::sqrt(std::fabs(" + sum + "))" : sum) +
                         "; }");
                    break;
                }
                case OP_AFFINE_ADD:
                    line(d + " = " + K(in.imm & 0xffff) + " + " + K(in.imm >> 16) + " * " + a +
                         ";");
                    break;
                case OP_AFFINE_SUB:
                    line(d + " = " + K(in.imm >> 16) + " * " + a + " - " + K(in.imm & 0xffff) +
                         ";");
                    break;
                case OP_AFFINE_RSUB:
                    line(d + " = " + K(in.imm & 0xffff) + " - " + K(in.imm >> 16) + " * " + a +
                         ";");
                    break;
                default:
                    return {};  // an instruction this generator does not know
            }
        }
        if (targets.count(program.code.count) != 0) body << "L" << program.code.count << ":\n";
        body << "    return;\n";
        if (metered) {
            body << "stopped:\n";
            for (int k = 0; k < program.cachedCount; ++k) {
                body << "    f[" << k << "] = R[" << k << "];\n";
            }
            body << "    return;\n";
        }

        const std::string text = body.str();
        char name[32];
        std::snprintf(name, sizeof name, "expr_%08x", visualizer::fnv1a32(text.c_str()));
        if (written_.insert(name).second) {
            std::ostringstream fn;
            fn << "void " << name << "(double* f) {\n"
               << "    xev::WorkMeter meter(" << program.runUnits << ");\n"
               << "    if (!meter.started()) return;\n"
               << "    double R[" << std::max(maxRegister, 1) << "];\n"
               << "    double* A[" << std::max(maxRegister, 1) << "];\n"
               << "    double S[3];\n"
               << "    (void)A;\n    (void)S;\n"
               << "    xev_memory_buffer* M = bufferAt(f[" << count << "]);\n"
               << "    xev_memory_buffer* G = bufferAt(f[" << count + 1 << "]);\n"
               << "    (void)M;\n    (void)G;\n"
               << text << "}\n\n";
            functions += fn.str();
        }
        // Blocks of the same shape share a function, but not their variables: "a = a + 1;" and
        // "b = b + 1;" run the same code on different names. The list is named after its names.
        std::string joined;
        for (const std::string& n : varNames) joined += n + '\n';
        char listName[48];
        std::snprintf(listName, sizeof listName, "%s_names_%08x", name,
                      visualizer::fnv1a32(joined.c_str()));
        std::string namesSymbol = listName;
        // Another list under the same hash gets a suffix of its own.
        while (namesWritten_.count(namesSymbol) != 0 && namesWritten_[namesSymbol] != joined) {
            namesSymbol += "_";
        }
        if (namesWritten_.emplace(namesSymbol, joined).second) {
            std::ostringstream list;
            list << "const char* const " << namesSymbol << "[] = {";
            for (const std::string& n : varNames) list << quoted(n) << ", ";
            list << "};\n\n";
            functions += list.str();
        }
        return {name, namesSymbol, count};
    }

    std::set<std::string> written_;
    std::map<std::string, std::string> namesWritten_;  // symbol -> its names
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp PRESET...\n", argv[0]);
        return 2;
    }
    Generator generator;
    std::ostringstream rows;
    std::ostringstream sources;
    int rowCount = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string path = argv[i];
        Preset preset;
        if (!visualizer::PresetParser::parseFile(path, preset)) {
            std::fprintf(stderr, "%s: cannot read\n", path.c_str());
            return 1;
        }
        std::vector<const std::string*> codes(kEel2AotSlots, nullptr);
        codes[visualizer::kAotSlotInit] = &preset.perFrameInitCode;
        codes[visualizer::kAotSlotFrame] = &preset.perFrameCode;
        codes[visualizer::kAotSlotPixel] = &preset.perPixelCode;
        for (int k = 0; k < 4; ++k) {
            const auto& wave = preset.waves[static_cast<std::size_t>(k)];
            const auto& shape = preset.shapes[static_cast<std::size_t>(k)];
            codes[visualizer::kAotSlotWaveFrame + k] = &wave.perFrameCode;
            codes[visualizer::kAotSlotWavePoint + k] = &wave.perPointCode;
            codes[visualizer::kAotSlotShapeInit + k] = &shape.initCode;
            codes[visualizer::kAotSlotShapeFrame + k] = &shape.perFrameCode;
        }
        std::vector<Block> slots(kEel2AotSlots);
        for (std::size_t k = 0; k < slots.size(); ++k) {
            if (codes[k] != nullptr) slots[k] = generator.generate(*codes[k]);
            // The text a form was made from, so that an edited preset's block is not bound.
            sources << "    "
                    << (slots[k].function.empty() ? std::string("nullptr") : quoted(*codes[k]))
                    << ",\n";
        }
        const std::string fileName = visualizer::presetFileName(path);
        char hash[16];
        std::snprintf(hash, sizeof hash, "0x%08xu", visualizer::fnv1a32(fileName.c_str()));
        rows << "    {" << hash << ", " << quoted(fileName) << ", {";
        for (const Block& block : slots) {
            if (block.function.empty()) {
                rows << "{nullptr, nullptr, 0}, ";
            } else {
                rows << "{" << block.function << ", " << block.namesSymbol << ", " << block.count
                     << "}, ";
            }
        }
        rows << "}},\n";
        ++rowCount;
    }

    std::ofstream out(argv[1]);
    out << "// Written by preset_aot_gen; do not edit.\n"
        << "#include <cmath>\n#include <cstdint>\n#include <cstring>\n#include <limits>\n\n"
        << "#include \"visualizer/expr/memory_buffer.h\"\n"
        << "#include \"visualizer/expr/numeric.h\"\n"
        << "#include \"visualizer/expr/random_source.h\"\n"
        << "#include \"visualizer/expr/work_budget.h\"\n"
        << "#include \"visualizer/expr/work_cost.h\"\n"
        << "#include \"visualizer/presets/aot_registry.h\"\n\n"
        << "namespace {\n\n"
        << "xev_memory_buffer* bufferAt(double cell) {\n"
        << "    xev_memory_buffer* buffer;\n"
        << "    std::memcpy(&buffer, &cell, sizeof buffer);\n"
        << "    return buffer;\n}\n\n"
        << generator.functions << "const eel2_aot_preset_t kRows[] = {\n"
        << rows.str() << "};\n\n"
        << "const char* const kSources[] = {\n"
        << sources.str() << "};\n\n}  // namespace\n\n"
        << "extern \"C\" {\nconst eel2_aot_preset_t* const eel2_aot_presets = kRows;\n"
        << "const int32_t eel2_aot_preset_count = " << rowCount << ";\n"
        << "const char* const* const eel2_aot_sources = kSources;\n}\n";
    return out.good() ? 0 : 1;
}
