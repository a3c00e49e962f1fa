#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "visualizer/shaders/frontend/expr.h"
#include "visualizer/shaders/frontend/program.h"
#include "visualizer/shaders/frontend/stmt.h"
#include "visualizer/shaders/frontend/type.h"

// Rules that the emitters of every target language apply alike: pure functions
// of the tree and of their arguments, with constant tables built once, so any
// number of compile threads may call them.
namespace visualizer::hlsl::rules {

using NamedTypes = std::vector<std::pair<std::string, Type>>;

// Extra textures take the units from 9 upwards, stepping over the previous
// frame's unit 20, so that the twelfth never lands on it.
constexpr int kFirstExtraTextureBinding = 9;
constexpr int kPrevFrameBinding = 20;
int extraTextureBinding(size_t index);

// Statements are indented by four spaces a level.
std::string indent(int level);

// True when the environment variable is set to something other than "" or "0": the
// emitters' switches for checking a translation by hand.
bool envOn(const char* name);

// A built-in's declaration line for a preset that declares the name itself:
// the first " name =" and the first " name;" become the "_bi_" name.
std::string shadowedBuiltinLine(const std::string& line, const std::string& name);

// The component count of an expression, from the declared types of names
// (`declared`) and the return types of helpers not defined twice.
int resolveExprWidth(const Expr* expr, const std::unordered_map<std::string, Type>& declared,
                     const std::unordered_set<std::string>& overloadedHelpers,
                     const std::unordered_map<std::string, Type>& helperReturnTypes);

// The per-frame scalars and the rotation rows, in the order the built-in blocks
// declare them.
extern const char* const kScalarBuiltins[11];
extern const char* const kRotNames[8];
// "_qa" ... "_qh" for k = 0 ... 7: each packs q(4k+1) to q(4k+4).
std::string qVecName(int k);
// rot_f3 is declared a 3x3 matrix, so its type says so: products, indexing and
// conversions must see a matrix, never a scalar.
Type rotF3Type();
// Adds the built-ins that the used built-ins are computed from: the four q
// values of each _qa ... _qh, texsize_noise_vol_lq/hq of the noisevol aliases.
void expandBuiltinDependencies(std::unordered_set<std::string>& used);
// Enters the types of every built-in a helper function may read.
void registerHelperBuiltinNames(std::unordered_map<std::string, Type>& declared);

// Lines joined, each ending with a newline.
std::string joinLines(const char* const* lines, size_t count);
// Pieces joined by ", ".
std::string join(const std::vector<std::string>& pieces);
// A number as printf's %g writes it.
std::string formatG(float value);
// A lookup coordinate moved by (x, y) texels of the main texture; `vec2` spells the
// two-component float type.
std::string texelOffsetCoordinate(const std::string& coordinate, const std::string& vec2, float x,
                                  float y);
// A literal exponent of pow that is a whole number from 5 to 64 made of twos and threes
// only (6, 8, 9, 12, 16, 18, 24, 27, 32, 36, 48, 54, 64): the powers 2, 3 and 4 whose
// nesting raises to it, innermost first, so that it is a few products rather than a
// logarithm and an exponential per lane. Empty for any other exponent.
std::vector<int> powFactors(const std::string& literal);
// Whether the whole text is one parenthesised group: "(a) && (b)" is not.
bool isParenthesized(const std::string& text);
// The name of a sampler argument that is a plain name, else "".
std::string samplerNameOf(const Expr* argument);

// The head of the Direct3D 9 parity library in every language: the luminance
// overloads and the shader-model asin/acos polynomial, up to the scalar asin.
// `qualifier` starts each function; `types` are the float types of 1 to 4 components.
std::string parityLibraryHead(const std::string& qualifier, const std::string (&types)[4]);

// A fixed set of names, built once.
class NameSet {
public:
    NameSet(std::initializer_list<const char*> names) : names_(names.begin(), names.end()) {}
    // The intrinsics every target language has, and `extra`.
    static NameSet intrinsicsAnd(std::initializer_list<const char*> extra);
    bool contains(const std::string& name) const { return names_.count(name) != 0; }

private:
    std::unordered_set<std::string> names_;
};

// A member name of 1 to 4 of x, y, z, w, r, g, b, a.
bool isSwizzle(const std::string& member);
// The highest component a swizzle reaches, 1 to 4.
int swizzleReach(const std::string& member);
bool isComparison(const std::string& op);
bool isSamplerKind(BaseType base);

// The function definitions among the top-level declarations, then among the
// direct statements of the body.
std::vector<const FunctionDef*> functionDefs(const Program& program);
// Top-level variables (blocks entered), sampler and texture declarations left out.
void collectGlobalVars(const Stmt* stmt, NamedTypes& out);
// Names declared by direct top-level declarations and direct statements of the
// body (blocks not entered): the names that shadow built-ins.
void collectTopLevelVarNames(const Program& program, std::unordered_set<std::string>& out);
// Every variable declared in a statement tree: blocks, both if branches, for
// initialiser and body, while and do bodies; samplers and textures left out.
void collectAllVarDecls(const Stmt* stmt, NamedTypes& out);

// The helpers whose body holds a for loop.
std::unordered_set<std::string> helpersWithForLoops(const Program& program);
// Adds each of `helpers` that a for loop of `statements` calls in its body,
// condition or step. Blocks and braced if branches are entered; other
// statements are not.
void addHelpersCalledInLoops(const StmtList& statements,
                             const std::unordered_set<std::string>& helpers,
                             std::unordered_set<std::string>& out);

// The highest component each variable's swizzles reach. Inside the
// initialiser of a declaration that shadows a built-in, the name means the
// built-in, so those reads do not count for the variable.
void scanStmtWidest(const Stmt* stmt, std::unordered_map<std::string, int>& widest,
                    const std::unordered_set<std::string>& shadowedBuiltins);
void scanExprWidest(const Expr* expr, std::unordered_map<std::string, int>& widest);

// The declared type of a name when it is known, else the parser's type.
Type knownTypeOf(const Expr* expr, const std::unordered_map<std::string, Type>& declared);

// A literal (or a negated literal) whose number is not zero.
bool isNonZeroLiteral(const Expr* expr);
// Whether writing the expression twice costs nothing and changes nothing: a
// name, a literal or a member of a name.
bool isCheapToRepeat(const Expr* expr);

// The engine texture a sampler name designates ("sampler_fc_main" -> "texMain"),
// or the name unchanged. In the composite shader the point-sampled main
// samplers read the previous frame.
std::string mapSamplerToTexture(const std::string& samplerName, bool isWarp);
// The texture a sampler named `name` in a read designates: mapped, a full
// sampler name as written, the mapped or extra texture of "sampler_" + name,
// else the name.
std::string textureOfSamplerName(const std::string& name, bool isWarp,
                                 const std::vector<std::string>& extraTextures);
// The sampler state of a read: the filter prefix of the sampler name as written
// first ("_pw_", "_pc_", "_fc_" anywhere), then the kind of texture.
std::string selectSampler(const std::string& samplerName, const std::string& textureName);

}  // namespace visualizer::hlsl::rules
