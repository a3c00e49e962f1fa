/*
 * Maps the name of a built-in function to the argument counts it accepts and to a small function
 * that works out the result type of a call from its argument types. The constructor fills the map
 * in groups of names that share one rule; find hands out an entry, whose returnType is then called
 * with the argument list. Rules that read arguments test for missing ones first, so they can run
 * on a call with too few arguments.
 */
#include "visualizer/shaders/frontend/intrinsic_table.h"

#include <algorithm>
#include <initializer_list>

namespace visualizer::hlsl {

namespace {

Type unknown() { return Type(BaseType::Unknown, 1); }

bool isNumeric(BaseType b) {
    return b == BaseType::Bool || b == BaseType::Int || b == BaseType::Float;
}

// Keeps the width of the chosen argument but forces a float base, so an int argument of width 2
// gives a float of width 2. Unknown tells the caller that the argument is absent.
Type floatLikeArg(const std::vector<Type>& args, size_t index) {
    if (args.size() <= index) return unknown();
    return Type(BaseType::Float, args[index].width);
}

// The result takes its shape from the tested value, not from the edge: step(0.5, uv) with a
// two-wide uv gives width 2. smoothstep does the same with its third argument.
Type returnStep(const std::vector<Type>& args) { return floatLikeArg(args, 1); }
Type returnSmoothstep(const std::vector<Type>& args) { return floatLikeArg(args, 2); }
Type returnClamp(const std::vector<Type>& args) { return floatLikeArg(args, 0); }
Type returnCross(const std::vector<Type>&) { return Type(BaseType::Float, 3); }
Type returnVoid(const std::vector<Type>&) { return Type(BaseType::Void, 1); }
Type returnBoolScalar(const std::vector<Type>&) { return Type(BaseType::Bool, 1); }

Type returnBoolLikeFirst(const std::vector<Type>& args) {
    return Type(BaseType::Bool, args.empty() ? 1 : args[0].width);
}

// The left operand is tested first. A 3x3 matrix there gives a float3 from its row count, a vector
// times a matrix takes the width of the matrix, and two operands without rows give a scalar, as a
// dot product does.
Type returnMul(const std::vector<Type>& args) {
    if (args.size() < 2) return unknown();
    if (args[0].matrixRows >= 1) return Type(BaseType::Float, args[0].matrixRows);
    if (args[1].matrixRows >= 1) return Type(BaseType::Float, args[1].width);
    return Type(BaseType::Float, 1);
}

}  // namespace

Type returnFloat4(const std::vector<Type>&) { return Type(BaseType::Float, 4); }
Type returnFloat3(const std::vector<Type>&) { return Type(BaseType::Float, 3); }
Type returnFloat(const std::vector<Type>&) { return Type(BaseType::Float, 1); }

Type returnFirstArg(const std::vector<Type>& args) { return args.empty() ? unknown() : args[0]; }

Type returnFloatLikeFirst(const std::vector<Type>& args) { return floatLikeArg(args, 0); }

// Scalars mix freely with vectors: lerp(float3, float3, float) gives max(3, 3, 1) = 3. Arguments
// that aren't numeric are passed over, and with none left the width stays 1.
Type returnWidestFloat(const std::vector<Type>& args) {
    int32_t width = 1;
    for (const Type& t : args) {
        if (isNumeric(t.base)) width = std::max(width, t.width);
    }
    return Type(BaseType::Float, width);
}

const IntrinsicTable& IntrinsicTable::instance() {
    static const IntrinsicTable table;
    return table;
}

// Null means the name is no built-in. The pointer refers into the map itself, so it stays good
// only while entries isn't changed.
const IntrinsicTable::Entry* IntrinsicTable::find(const std::string& name) const {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
}

IntrinsicTable::IntrinsicTable() {
    auto add = [this](std::initializer_list<const char*> names, int32_t minArgs, int32_t maxArgs,
                      ReturnTypeRule rule) {
        // emplace leaves an existing key alone, so a name listed in two groups keeps the rule of
        // the first.
        for (const char* n : names) entries.emplace(n, Entry{minArgs, maxArgs, rule});
    };
    add({"tex2D", "tex2d", "Tex2D", "tex2Dlod", "tex2Dbias", "tex3D", "tex3d", "sampleTexture",
         "sampleTexture3D", "sampleTextureLod", "sampleTextureBias"},
        2, 2, returnFloat4);
    add({"GetPixel"}, 1, 1, returnFloat4);
    add({"GetBlur1", "GetBlur2", "GetBlur3"}, 1, 1, returnFloat3);
    add({"dot", "distance"}, 2, 2, returnFloat);
    add({"length", "determinant", "lum"}, 1, 1, returnFloat);
    add({"abs", "sign", "transpose", "inverse"}, 1, 1, returnFirstArg);
    add({"reflect"}, 2, 2, returnFirstArg);
    add({"refract"}, 3, 3, returnFirstArg);
    add({"floor", "ceil", "round", "frac",      "fract", "saturate", "sin",   "cos",  "tan",
         "asin",  "acos", "sinh",  "cosh",      "tanh",  "sqrt",     "rsqrt", "exp",  "exp2",
         "log",   "log2", "log10", "normalize", "ddx",   "ddy",      "dfdx",  "dfdy", "fwidth"},
        1, 1, returnFloatLikeFirst);
    // The one entry whose bounds differ: both atan(x) and atan(y, x) are accepted.
    add({"atan"}, 1, 2, returnFloatLikeFirst);
    add({"atan2"}, 2, 2, returnFloatLikeFirst);
    add({"pow", "fmod", "min", "max"}, 2, 2, returnWidestFloat);
    add({"lerp", "mix"}, 3, 3, returnWidestFloat);
    add({"step"}, 2, 2, returnStep);
    add({"smoothstep"}, 3, 3, returnSmoothstep);
    add({"clamp"}, 3, 3, returnClamp);
    add({"cross"}, 2, 2, returnCross);
    add({"mul"}, 2, 2, returnMul);
    add({"sincos"}, 3, 3, returnVoid);
    add({"any", "all"}, 1, 1, returnBoolScalar);
    add({"isnan", "isinf", "isfinite"}, 1, 1, returnBoolLikeFirst);
}

}  // namespace visualizer::hlsl
