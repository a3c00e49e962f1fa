/*
 * Turns a parsed tree back into text in two ways. The print functions write shader source, split
 * by printProgram into the same helper and body texts the parser takes; the dump functions write
 * an indented outline in which expressions carry their types. Both walk recursively and choose a
 * cast by the node's kind, so kind and node class must agree. Printing dereferences required
 * children, while dumping writes a dash for a null one.
 */
#include "tree_printer.h"

namespace visualizer::hlsl::testing {

namespace {

// Gives a type in source spelling, without const. A matrix prints as rows by width, so 3 rows and
// width 3 give float3x3, and its base is not consulted. Unknown prints as float, whatever its
// width.
std::string declName(const Type& t) {
    if (t.matrixRows >= 1)
        return "float" + std::to_string(t.matrixRows) + "x" + std::to_string(t.width);
    switch (t.base) {
        case BaseType::Texture2D:
            return "texture2d";
        case BaseType::Texture3D:
            return "texture3d";
        case BaseType::Unknown:
            return "float";
        default:
            return t.toString();
    }
}

// Adds const for declarations only; constructor calls, casts, parameters and fields use declName,
// where the qualifier is left out.
std::string declPrefix(const Type& t) { return (t.isConst ? "const " : "") + declName(t); }

std::string printArgs(const ExprList& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += printExpr(*args[i]);
    }
    return out;
}

// Prints an operand that a suffix will follow. A bare literal needs parentheses, since 1.x would
// run the dot into the number; it becomes (1).x. Operators and casts bring their own parentheses
// from printExpr, and names, calls and suffix chains need none.
std::string printObject(const Expr& e) {
    const std::string text = printExpr(e);
    return e.kind == ExprKind::Literal ? "(" + text + ")" : text;
}

// Writes the part after a declared name. A missing initialiser, as left by a sampler_state block,
// prints nothing. A constructor call of the declared type prints as braces: float a[4] = {1, 2, 3,
// 4} has lost its dimension and comes out as float a = {1, 2, 3, 4}.
std::string printInit(const VarDeclStmt& d) {
    if (!d.init) return "";
    if (d.init->kind == ExprKind::ConstructorCall) {
        const auto& c = static_cast<const ConstructorCallExpr&>(*d.init);
        if (c.constructedType == d.type) return " = {" + printArgs(c.args) + "}";
    }
    return " = " + printExpr(*d.init);
}

// Declared early because printBraced and printStmt call each other. The default for topLevel
// belongs here and cannot be repeated at the definition.
std::string printStmt(const Stmt& s, bool topLevel = false);

std::string printBraced(const BlockStmt& b) {
    std::string out = "{\n";
    for (const auto& st : b.statements) out += printStmt(*st) + "\n";
    return out + "}";
}

// Recognises the block the parser builds for a declarator list such as float a = 1, b;. The prefix
// is printed once for the whole list, so the types must all match.
bool isDeclGroup(const BlockStmt& b) {
    if (b.statements.size() < 2) return false;
    const Stmt& first = *b.statements[0];
    if (first.kind != StmtKind::VarDecl) return false;
    for (const auto& s : b.statements) {
        if (s->kind != StmtKind::VarDecl) return false;
        if (!(static_cast<const VarDeclStmt&>(*s).type ==
              static_cast<const VarDeclStmt&>(first).type))
            return false;
    }
    return true;
}

// Recognises the block made from a comma statement such as x = 1, y = 2;. One statement of another
// kind is enough to have the block printed with braces.
bool isItemGroup(const BlockStmt& b) {
    if (b.statements.size() < 2) return false;
    for (const auto& s : b.statements) {
        if (s->kind != StmtKind::Assignment && s->kind != StmtKind::ExprStmt) return false;
    }
    return true;
}

// Leaves off the semicolon so that callers can join items with commas. Anything that is not an
// Assignment is cast to ExprStmtNode, so only those two kinds may be passed.
std::string printItem(const Stmt& s) {
    if (s.kind == StmtKind::Assignment) {
        const auto& a = static_cast<const AssignmentStmt&>(s);
        return printExpr(*a.target) + " " + a.op + " " + printExpr(*a.value);
    }
    return printExpr(*static_cast<const ExprStmtNode&>(s).expr);
}

std::string printStmt(const Stmt& s, bool topLevel) {
    switch (s.kind) {
        case StmtKind::Block: {
            const auto& b = static_cast<const BlockStmt&>(s);
            // At file scope a block stands for a declarator list, so topLevel skips the shape
            // test; the casts below then rely on it holding only declarations. An empty block is
            // excluded because first reads statements[0].
            if (isDeclGroup(b) || (topLevel && !b.statements.empty())) {
                const auto& first = static_cast<const VarDeclStmt&>(*b.statements[0]);
                std::string out = declPrefix(first.type) + " ";
                for (size_t i = 0; i < b.statements.size(); ++i) {
                    const auto& d = static_cast<const VarDeclStmt&>(*b.statements[i]);
                    if (i > 0) out += ", ";
                    out += d.name + printInit(d);
                }
                return out + ";";
            }
            if (isItemGroup(b)) {
                std::string out;
                for (size_t i = 0; i < b.statements.size(); ++i) {
                    if (i > 0) out += ", ";
                    out += printItem(*b.statements[i]);
                }
                return out + ";";
            }
            return printBraced(b);
        }
        case StmtKind::VarDecl: {
            const auto& d = static_cast<const VarDeclStmt&>(s);
            return declPrefix(d.type) + " " + d.name + printInit(d) + ";";
        }
        case StmtKind::ExprStmt:
        case StmtKind::Assignment:
            return printItem(s) + ";";
        case StmtKind::If: {
            const auto& i = static_cast<const IfStmt&>(s);
            // A braced branch with a single statement keeps its braces, so in if (a) { if (b) x =
            // 1; } else x = 2; the else remains with the outer if.
            std::string out = "if (" + printExpr(*i.condition) + ") " + printStmt(*i.thenBranch);
            if (i.elseBranch) out += " else " + printStmt(*i.elseBranch);
            return out;
        }
        case StmtKind::For: {
            const auto& f = static_cast<const ForStmt&>(s);
            // The initialiser is a statement and brings its own semicolon, so only an absent one
            // needs it written here.
            std::string out = "for (" + (f.init ? printStmt(*f.init) : std::string(";")) + " ";
            if (f.condition) out += printExpr(*f.condition);
            out += "; ";
            if (f.increment) out += printExpr(*f.increment);
            return out + ") " + printStmt(*f.body);
        }
        case StmtKind::While: {
            const auto& w = static_cast<const WhileStmt&>(s);
            return "while (" + printExpr(*w.condition) + ") " + printStmt(*w.body);
        }
        case StmtKind::DoWhile: {
            const auto& w = static_cast<const DoWhileStmt&>(s);
            return "do " + printStmt(*w.body) + " while (" + printExpr(*w.condition) + ");";
        }
        case StmtKind::Return: {
            const auto& r = static_cast<const ReturnStmt&>(s);
            return r.value ? "return " + printExpr(*r.value) + ";" : "return;";
        }
        case StmtKind::Break:
            return "break;";
        case StmtKind::Continue:
            return "continue;";
        case StmtKind::Discard:
            return "discard;";
        case StmtKind::FunctionDef: {
            const auto& f = static_cast<const FunctionDef&>(s);
            std::string out = declName(f.returnType) + " " + f.name + "(";
            for (size_t i = 0; i < f.params.size(); ++i) {
                const FunctionParam& p = f.params[i];
                if (i > 0) out += ", ";
                // The flags exclude each other: an inout parameter leaves isOut unset, so at most
                // one keyword is printed.
                if (p.isOut) out += "out ";
                if (p.isInOut) out += "inout ";
                out += declName(p.type);
                if (!p.name.empty()) out += " " + p.name;
            }
            // printBraced is called directly because printStmt would turn a body of two like
            // declarations or two assignments into a comma list and drop the braces a function
            // needs.
            return out + ") " + printBraced(*f.body);
        }
        case StmtKind::StructDef: {
            const auto& d = static_cast<const StructDef&>(s);
            std::string out = "struct " + d.name + " {\n";
            for (const StructField& f : d.fields) out += declName(f.type) + " " + f.name + ";\n";
            return out + "};";
        }
        case StmtKind::Empty:
            return ";";
    }
    return "";
}

std::string indentText(int indent) { return std::string(static_cast<size_t>(indent) * 2, ' '); }

}  // namespace

// Writes an expression as source. Operators, casts and ternaries are wrapped in parentheses, so
// the tree's grouping survives without any precedence rules: 1 + 2 * 3 gives (1 + (2 * 3)).
std::string printExpr(const Expr& e) {
    switch (e.kind) {
        case ExprKind::Literal: {
            const auto& l = static_cast<const LiteralExpr&>(e);
            // A Float literal whose text looks like an integer gets an f, so 2 typed as Float
            // prints as 2f and does not read back as int. Hex text is left alone, because an f
            // after 0x10 would be another digit. rfind with position 0 tests just the start of the
            // text.
            const bool looksInt = l.value.find_first_of(".eE") == std::string::npos &&
                                  l.value.rfind("0x", 0) != 0 && l.value.rfind("0X", 0) != 0;
            if (l.type.base == BaseType::Float && looksInt) return l.value + "f";
            return l.value;
        }
        case ExprKind::Identifier:
            return static_cast<const IdentifierExpr&>(e).name;
        case ExprKind::Binary: {
            const auto& b = static_cast<const BinaryExpr&>(e);
            const std::string sep = b.op == "," ? ", " : " " + b.op + " ";
            return "(" + printExpr(*b.left) + sep + printExpr(*b.right) + ")";
        }
        case ExprKind::Unary: {
            const auto& u = static_cast<const UnaryExpr&>(e);
            // The parentheses keep signs apart: negating -x gives (-(-x)), where plain joining
            // would give --x, a decrement.
            return "(" + u.op + printExpr(*u.operand) + ")";
        }
        case ExprKind::PostfixUnary: {
            const auto& u = static_cast<const PostfixUnaryExpr&>(e);
            return "(" + printObject(*u.operand) + u.op + ")";
        }
        case ExprKind::Ternary: {
            const auto& t = static_cast<const TernaryExpr&>(e);
            return "(" + printExpr(*t.condition) + " ? " + printExpr(*t.thenExpr) + " : " +
                   printExpr(*t.elseExpr) + ")";
        }
        case ExprKind::FunctionCall: {
            const auto& c = static_cast<const FunctionCallExpr&>(e);
            return c.name + "(" + printArgs(c.args) + ")";
        }
        case ExprKind::ConstructorCall: {
            const auto& c = static_cast<const ConstructorCallExpr&>(e);
            return declName(c.constructedType) + "(" + printArgs(c.args) + ")";
        }
        case ExprKind::MemberAccess: {
            const auto& m = static_cast<const MemberAccessExpr&>(e);
            return printObject(*m.object) + "." + m.member;
        }
        case ExprKind::ArrayAccess: {
            const auto& a = static_cast<const ArrayAccessExpr&>(e);
            return printObject(*a.array) + "[" + printExpr(*a.index) + "]";
        }
        case ExprKind::Cast: {
            const auto& c = static_cast<const CastExpr&>(e);
            // Wrapping the whole cast makes a following suffix apply to its result; (float)x.y
            // would cast the member instead.
            return "((" + declName(c.targetType) + ")" + printExpr(*c.operand) + ")";
        }
    }
    return "";
}

// Declarations are printed with topLevel set and body statements without it. The body's own braces
// are left out, so its statements simply follow one another, and a null body gives an empty text.
PrintedProgram printProgram(const Program& program) {
    PrintedProgram out;
    for (const auto& d : program.decls) out.helpers += printStmt(*d, true) + "\n";
    if (program.body) {
        for (const auto& s : program.body->statements) out.body += printStmt(*s) + "\n";
    }
    return out;
}

// Extends toString with marks that keep similar types apart: m for a matrix whose base is not
// Float, the width for Unknown, and ! for const, so a const float3 is float3!.
std::string dumpType(const Type& t) {
    std::string out = t.toString();
    if (t.matrixRows >= 1 && t.base != BaseType::Float) out += "m";
    if (t.base == BaseType::Unknown) out += std::to_string(t.width);
    if (t.isConst) out += "!";
    return out;
}

// Writes an expression with its type after it at every level, so c.xyx on a float2 gives
// c:float2.xyx:float3. A null pointer gives a dash without a type.
std::string dumpExpr(const Expr* e) {
    if (e == nullptr) return "-";
    std::string out;
    switch (e->kind) {
        case ExprKind::Literal:
            out = static_cast<const LiteralExpr*>(e)->value;
            break;
        case ExprKind::Identifier:
            out = static_cast<const IdentifierExpr*>(e)->name;
            break;
        case ExprKind::Binary: {
            const auto* b = static_cast<const BinaryExpr*>(e);
            out =
                "(" + dumpExpr(b->left.get()) + " " + b->op + " " + dumpExpr(b->right.get()) + ")";
            break;
        }
        case ExprKind::Unary: {
            const auto* u = static_cast<const UnaryExpr*>(e);
            out = "(" + u->op + dumpExpr(u->operand.get()) + ")";
            break;
        }
        case ExprKind::PostfixUnary: {
            const auto* u = static_cast<const PostfixUnaryExpr*>(e);
            out = "(" + dumpExpr(u->operand.get()) + u->op + ")";
            break;
        }
        case ExprKind::Ternary: {
            const auto* t = static_cast<const TernaryExpr*>(e);
            out = "(" + dumpExpr(t->condition.get()) + " ? " + dumpExpr(t->thenExpr.get()) + " : " +
                  dumpExpr(t->elseExpr.get()) + ")";
            break;
        }
        case ExprKind::FunctionCall: {
            const auto* c = static_cast<const FunctionCallExpr*>(e);
            out = c->name + "(";
            for (size_t i = 0; i < c->args.size(); ++i)
                out += (i ? ", " : "") + dumpExpr(c->args[i].get());
            out += ")";
            break;
        }
        case ExprKind::ConstructorCall: {
            const auto* c = static_cast<const ConstructorCallExpr*>(e);
            out = "ctor<" + dumpType(c->constructedType) + ">(";
            for (size_t i = 0; i < c->args.size(); ++i)
                out += (i ? ", " : "") + dumpExpr(c->args[i].get());
            out += ")";
            break;
        }
        case ExprKind::MemberAccess: {
            const auto* m = static_cast<const MemberAccessExpr*>(e);
            out = dumpExpr(m->object.get()) + "." + m->member;
            break;
        }
        case ExprKind::ArrayAccess: {
            const auto* a = static_cast<const ArrayAccessExpr*>(e);
            out = dumpExpr(a->array.get()) + "[" + dumpExpr(a->index.get()) + "]";
            break;
        }
        case ExprKind::Cast: {
            const auto* c = static_cast<const CastExpr*>(e);
            out = "cast<" + dumpType(c->targetType) + ">(" + dumpExpr(c->operand.get()) + ")";
            break;
        }
    }
    return out + ":" + dumpType(e->type);
}

// Writes a statement as one or more lines, each ending in a newline, with children one level
// deeper. A null statement still takes a line, so for (;;) shows a dash where its initialiser
// would be.
std::string dumpStmt(const Stmt* s, int indent) {
    const std::string pad = indentText(indent);
    if (s == nullptr) return pad + "-\n";
    switch (s->kind) {
        case StmtKind::Block: {
            std::string out = pad + "block\n";
            for (const auto& st : static_cast<const BlockStmt*>(s)->statements)
                out += dumpStmt(st.get(), indent + 1);
            return out;
        }
        case StmtKind::VarDecl: {
            const auto* d = static_cast<const VarDeclStmt*>(s);
            return pad + "var " + dumpType(d->type) + " " + d->name + " = " +
                   dumpExpr(d->init.get()) + "\n";
        }
        case StmtKind::ExprStmt:
            return pad + "expr " + dumpExpr(static_cast<const ExprStmtNode*>(s)->expr.get()) + "\n";
        case StmtKind::Assignment: {
            const auto* a = static_cast<const AssignmentStmt*>(s);
            return pad + "assign " + dumpExpr(a->target.get()) + " " + a->op + " " +
                   dumpExpr(a->value.get()) + "\n";
        }
        case StmtKind::If: {
            const auto* i = static_cast<const IfStmt*>(s);
            std::string out = pad + "if " + dumpExpr(i->condition.get()) + "\n" +
                              dumpStmt(i->thenBranch.get(), indent + 1);
            // An absent else prints nothing, unlike the absent parts of a for, which show dashes.
            if (i->elseBranch) out += pad + "else\n" + dumpStmt(i->elseBranch.get(), indent + 1);
            return out;
        }
        case StmtKind::For: {
            const auto* f = static_cast<const ForStmt*>(s);
            // The initialiser is a statement and gets lines of its own, while condition and step
            // are expressions on labelled lines, with two extra spaces to line up with the
            // children.
            return pad + "for\n" + dumpStmt(f->init.get(), indent + 1) + pad + "  cond " +
                   dumpExpr(f->condition.get()) + "\n" + pad + "  step " +
                   dumpExpr(f->increment.get()) + "\n" + dumpStmt(f->body.get(), indent + 1);
        }
        case StmtKind::While: {
            const auto* w = static_cast<const WhileStmt*>(s);
            return pad + "while " + dumpExpr(w->condition.get()) + "\n" +
                   dumpStmt(w->body.get(), indent + 1);
        }
        case StmtKind::DoWhile: {
            const auto* w = static_cast<const DoWhileStmt*>(s);
            // The condition is written first here, though it follows the body in the source.
            return pad + "do " + dumpExpr(w->condition.get()) + "\n" +
                   dumpStmt(w->body.get(), indent + 1);
        }
        case StmtKind::Return:
            return pad + "return " + dumpExpr(static_cast<const ReturnStmt*>(s)->value.get()) +
                   "\n";
        case StmtKind::Break:
            return pad + "break\n";
        case StmtKind::Continue:
            return pad + "continue\n";
        case StmtKind::Discard:
            return pad + "discard\n";
        case StmtKind::FunctionDef: {
            const auto* f = static_cast<const FunctionDef*>(s);
            std::string out = pad + "function " + dumpType(f->returnType) + " " + f->name + "(";
            for (size_t i = 0; i < f->params.size(); ++i) {
                const FunctionParam& p = f->params[i];
                // The first keyword must be wrapped in std::string, since joining two char
                // pointers with + does not compile. An unnamed parameter keeps the space after its
                // type, as in float ).
                out += (i ? ", " : "") + std::string(p.isOut ? "out " : "") +
                       (p.isInOut ? "inout " : "") + dumpType(p.type) + " " + p.name;
            }
            return out + ")\n" + dumpStmt(f->body.get(), indent + 1);
        }
        case StmtKind::StructDef: {
            const auto* d = static_cast<const StructDef*>(s);
            std::string out = pad + "struct " + d->name + " {";
            for (const StructField& f : d->fields)
                out += " " + dumpType(f.type) + " " + f.name + ";";
            return out + " }\n";
        }
        case StmtKind::Empty:
            return pad + "empty\n";
    }
    // A kind without a case shows as a question mark, so the gap is visible in the dump.
    return pad + "?\n";
}

std::string dumpProgram(const Program& program) {
    std::string out = "decls\n";
    for (const auto& d : program.decls) out += dumpStmt(d.get(), 1);
    // A null body, which empty body text produces, is told apart from a body that is present but
    // holds just an empty statement.
    out += program.body ? "body\n" + dumpStmt(program.body.get(), 1) : "no body\n";
    return out;
}

}  // namespace visualizer::hlsl::testing
