#include <string>

#include "visualizer/shaders/emit/glsl/glsl_emitter.h"

namespace visualizer::hlsl {

// The block keeps the rotation matrix as 16 floats; the rows are read from one
// matrix built of them.
std::string GLSLEmitter::rotationPrelude() const {
    std::string out = "    mat4 _md_rot_mat = mat4(";
    for (int row = 0; row < 4; ++row) {
        out += row != 0 ? "), vec4(" : "vec4(";
        for (int k = 0; k < 4; ++k)
            out += (k != 0 ? ", " : "") + uniformRand("rot_matrix_data", 4 * row + k);
    }
    return out + "));";
}

std::string GLSLEmitter::rotationRow(int k) const {
    return "_md_rot_mat[" + std::to_string(k) + "]";
}

std::string GLSLEmitter::rotationColumn3(int k) const {
    return "_md_rot_mat[" + std::to_string(k) + "].xyz";
}

// The colour vectors are four floats each in the block.
std::string GLSLEmitter::colourVector(int k) const {
    const std::string c = uniform("_c" + std::to_string(k));
    return "vec4(" + c + "_x, " + c + "_y, " + c + "_z, " + c + "_w)";
}

}  // namespace visualizer::hlsl
