/*
 * Turns the fuzzer's bytes into program text by recursive descent. A Generator lives for one
 * program: program() joins statements, each a loop or an expression, and expression() recurses
 * through atom(), condition() and memoryTarget(). They all draw their choices from the same
 * provider, so a choice added or removed shifts the meaning of the bytes after it. A depth limit
 * and the end of the input together bring the recursion to a stop.
 */
#include "fuzz/visualizer/expr/program_generator.h"

#include <iterator>

namespace xevfuzz {
namespace {

// Chosen around edges: 65535 and 65536 straddle 2^16, 8388607 and 8388608 straddle 2^23, and 1e999
// is beyond the range of a double.
constexpr const char* kNumbers[] = {
    "0",     "1",      "-1",      "2",       "0.5",
    "3",     "7.9",    "-7",      "10",      "100",
    "1e-6",  "1e-301", "1e300",   "-1e300",  "1e999",
    "65535", "65536",  "8388607", "8388608", "9223372036854775807",
    "$x1F",  "$'a'",   "$pi",     ".25",     "4294967296",
    "-0",    "1e-5",
};
constexpr const char* kBinary[] = {"+",  "-",  "*", "/", "%",  "^",  "|",  "&",
                                   "==", "!=", "<", ">", "<=", ">=", "&&", "||"};
constexpr const char* kCompound[] = {"=", "+=", "-=", "*=", "/=", "%=", "|=", "&=", "^="};
constexpr const char* kUnaryFunctions[] = {
    "sin",   "cos", "tan",  "asin",  "acos", "atan", "sqr",     "sqrt", "exp",  "log",
    "log10", "abs", "sign", "floor", "int",  "ceil", "invsqrt", "bnot", "rand", "freembuf"};
constexpr const char* kBinaryFunctions[] = {"atan2", "min",   "max",   "pow",   "sigmoid", "band",
                                            "bor",   "equal", "below", "above", "exec2"};
constexpr const char* kComparisons[] = {"==", "!=", "<", ">", "<=", ">=", "&&", "||"};

// N is deduced from the table, so a new entry needs no change here. The range is inclusive, hence
// N - 1.
template <size_t N>
const char* pick(FuzzedDataProvider& data, const char* const (&items)[N]) {
    return items[data.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

class Generator {
public:
    explicit Generator(FuzzedDataProvider& data) : data_(data) {}

    std::string program() {
        std::string out;
        const int statements = data_.ConsumeIntegralInRange(1, 8);
        for (int i = 0; i < statements; ++i) {
            // The last statement is not a loop, so a program of one statement has none. Elsewhere
            // a loop comes up for one value in six.
            if (i + 1 < statements && data_.ConsumeIntegralInRange(0, 5) == 0) {
                out += loopStatement();
            } else {
                out += expression(0);
            }
            out += data_.ConsumeBool() ? ";\n" : "; ";
        }
        return out;
    }

private:
    std::string variable() { return pick(data_, kVariables); }

    // Both forms yield a truth value: a negated atom, or two expressions joined by a comparison or
    // logical operator.
    std::string condition(int depth) {
        if (data_.ConsumeBool()) return "!" + atom(depth);
        return "(" + expression(depth) + " " + pick(data_, kComparisons) + " " + expression(depth) +
               ")";
    }

    std::string atom(int depth) {
        // At the depth limit expression() and atom() can still call each other, but each round
        // spends a byte. Once the bytes run out ConsumeBool gives false, which ends the nesting
        // with a number.
        if (depth > 0 && data_.ConsumeBool()) return "(" + expression(depth) + ")";
        return data_.ConsumeBool() ? variable() : std::string(pick(data_, kNumbers));
    }

    // The index is a free expression, so negative, fractional and huge indices turn up as well as
    // ordinary ones.
    std::string memoryTarget(int depth) {
        switch (data_.ConsumeIntegralInRange(0, 3)) {
            case 0:
                return "megabuf(" + expression(depth) + ")";
            case 1:
                return "gmem[" + expression(depth) + "]";
            case 2:
                return variable() + "[" + expression(depth) + "]";
            default:
                return "_gmem(" + expression(depth) + ")";
        }
    }

    std::string expression(int depth) {
        if (depth >= 5 || data_.remaining_bytes() == 0) return atom(depth);
        const int next = depth + 1;
        // Choices with two labels are twice as likely: a plain atom takes 2 of the 18 values, a
        // ternary 1.
        switch (data_.ConsumeIntegralInRange(0, 17)) {
            case 0:
            case 1:
                return atom(next);
            case 2:
            case 3:
                return "(" + expression(next) + " " + pick(data_, kBinary) + " " +
                       expression(next) + ")";
            case 4:
                // Minus comes up half of the time, `!` and `+` a quarter each.
                return std::string(data_.ConsumeBool() ? "-" : (data_.ConsumeBool() ? "!" : "+")) +
                       atom(next);
            case 5:
                return std::string(pick(data_, kUnaryFunctions)) + "(" + expression(next) + ")";
            case 6:
                return std::string(pick(data_, kBinaryFunctions)) + "(" + expression(next) + ", " +
                       expression(next) + ")";
            case 7:
                return "(" + condition(next) + " ? " + expression(next) + " : " + expression(next) +
                       ")";
            case 8:
                return "if(" + condition(next) + ", " + expression(next) + ", " + expression(next) +
                       ")";
            case 9:
            case 10:
                return "(" + variable() + " " + pick(data_, kCompound) + " " + expression(next) +
                       ")";
            case 11:
                return "(" + memoryTarget(next) + " " + pick(data_, kCompound) + " " +
                       expression(next) + ")";
            case 12:
                return memoryTarget(next);
            case 13:
                return "exec3(" + expression(next) + ", " + expression(next) + ", " +
                       expression(next) + ")";
            case 14:
                // The min() caps the length at 16, whatever the third expression yields, so a
                // single call stays cheap.
                return std::string(data_.ConsumeBool() ? "memcpy(" : "memset(") + atom(next) +
                       ", " + expression(next) + ", min(" + expression(next) + ", 16))";
            case 15:
                return "(" + expression(next) + "; " + expression(next) + ")";
            case 16:
                // An assignment to what only the tree resolves: the program then runs on the tree.
                return "((" + condition(next) + " ? " + variable() + " : " + variable() +
                       ") = " + expression(next) + ")";
            default:
                return "(" + expression(next) + " " + pick(data_, kBinary) + " " + atom(next) + ")";
        }
    }

    // One to three expressions, started at depth 1 and so one level shallower than a plain
    // statement.
    std::string body() {
        std::string out = expression(1);
        const int more = data_.ConsumeIntegralInRange(0, 2);
        for (int i = 0; i < more; ++i) out += "; " + expression(1);
        return out;
    }

    std::string loopStatement() {
        // The name, such as w_0, is not in kVariables, so no generated expression can assign it
        // and upset the count. Numbering gives each while loop its own counter.
        const std::string counter = "w_" + std::to_string(loops_++);
        switch (data_.ConsumeIntegralInRange(0, 2)) {
            case 0:
                // At most four passes, however large the count expression is.
                return "loop(min(" + expression(2) + ", 4), " + body() + ")";
            case 1:
                // The last expression decides whether to go on: the counter reads 3, 2, 1, 0 after
                // successive passes, so the loop ends after the fourth.
                return counter + " = 4; while(" + body() + "; " + counter + " -= 1)";
            default:
                // The same counter caps this form at four passes, but the extra expression may end
                // it sooner.
                return counter + " = 4; while(" + body() + "; (" + counter + " -= 1) > 0 && " +
                       expression(2) + ")";
        }
    }

    FuzzedDataProvider& data_;
    int loops_ = 0;
};

}  // namespace

std::string generateProgram(FuzzedDataProvider& data) { return Generator(data).program(); }

}  // namespace xevfuzz
