/* The grammar of the preset expression language. Every construct becomes a call of an
   intrinsic function through the tree builder. */

%define api.pure full
%define api.prefix {xev_}
%define parse.error verbose
%define parse.lac full
%locations

%code requires {
#include <string>
#include "visualizer/expr/tree_builder.h"
struct xev_compile_context;
struct xev_scanner;
}

%code {
#include <cstdlib>
#include "visualizer/expr/context.h"
#include "visualizer/expr/scanner.h"

void xev_error(XEV_LTYPE* loc, xev_compile_context* context, xev_scanner*, const char* message) {
    xev_record_error(context, loc->first_line, loc->first_column, loc->last_column, message);
}

namespace {

// Records a builder failure at the location of the construct and ends the parse.
void builderError(XEV_LTYPE* loc, xev_compile_context* context, const std::string& text) {
    xev_record_error(context, loc->first_line, loc->first_column, loc->last_column, text.c_str());
}

xev_compiler_node* call(xev_compile_context* context, const char* name, xev_compiler_node* a,
                        xev_compiler_node* b, std::string* error) {
    xev_compiler_arglist* args = xev_compiler_add_argument(nullptr, a);
    if (b) args = xev_compiler_add_argument(args, b);
    return xev_compiler_create_function(context, name, args, error);
}

}  // namespace

#define XEV_CALL(out, loc, name, a, b)                           \
    do {                                                         \
        std::string error_;                                      \
        out = call(context, name, a, b, &error_);                \
        if (!out) {                                              \
            builderError(&loc, context, error_);                 \
            YYABORT;                                             \
        }                                                        \
    } while (0)
}

%param {xev_compile_context* context} {xev_scanner* scanner}

%union {
    double number;
    char* text;
    xev_compiler_node* node;
    xev_compiler_arglist* args;
}

/* Declared in the order in which expected tokens are listed in messages. */
%token GMEM ADDOP SUBOP MODOP OROP ANDOP DIVOP MULOP POWOP EQUAL BELEQ ABOEQ NOTEQ BOOLOR BOOLAND
%token <number> NUM
%token <text> VAR FUNC
%token ',' '=' '?' ':' '|' '&' '>' '<' '-' '+' '*' '/' '%' '!' '^' '[' ']' '(' ')' ';'
%token NEG POS

%type <node> program function parentheses instruction_list expression
%type <args> function_arglist

%destructor { std::free($$); } <text>
%destructor { xev_compiler_destroy_node($$); } <node>
%destructor { xev_compiler_destroy_arglist($$); } <args>

%right '='
%right ADDOP SUBOP
%right MULOP DIVOP MODOP
%right OROP ANDOP POWOP
%right '?' ':'
%left BOOLOR
%left BOOLAND
%left '|'
%left '&'
%left EQUAL NOTEQ
%left '>' ABOEQ
%left '<' BELEQ
%left '+' '-'
%left '*' '/'
%left '%'
%precedence '!'
%left '^'
%precedence NEG POS
%precedence '['

%%

program
    : %empty { $$ = nullptr; context->compileResult = nullptr; }
    | instruction_list { $$ = nullptr; context->compileResult = $1; }
    ;

function
    : FUNC '(' function_arglist ')' {
          std::string error;
          $$ = xev_compiler_create_function(context, $1, $3, &error);
          if (!$$) {
              builderError(&@$, context, error);
              std::free($1);
              YYABORT;
          }
          std::free($1);
      }
    ;

function_arglist
    : instruction_list { $$ = xev_compiler_add_argument(nullptr, $1); }
    | function_arglist ',' instruction_list { $$ = xev_compiler_add_argument($1, $3); }
    ;

parentheses
    : '(' instruction_list ')' { $$ = $2; }
    ;

instruction_list
    : expression { $$ = $1; }
    | instruction_list ';' expression {
          std::string error;
          $$ = xev_compiler_add_instruction(context, $1, $3, &error);
          if (!$$) {
              builderError(&@$, context, error);
              YYABORT;
          }
      }
    | instruction_list ';' empty_expression { $$ = $1; }
    ;

empty_expression
    : %empty
    | '(' ')'
    ;

expression
    : NUM { $$ = xev_compiler_create_constant(context, $1); }
    | VAR {
          std::string error;
          $$ = xev_compiler_create_variable(context, $1, &error);
          std::free($1);
          if (!$$) {
              builderError(&@$, context, error);
              YYABORT;
          }
      }
    | GMEM '[' ']' { XEV_CALL($$, @$, "_gmem", xev_compiler_create_constant(context, 0.0), nullptr); }
    | GMEM '[' expression ']' { XEV_CALL($$, @$, "_gmem", $3, nullptr); }
    | expression '[' ']' { XEV_CALL($$, @$, "_mem", $1, nullptr); }
    | expression '[' expression ']' {
          xev_compiler_node* sum;
          XEV_CALL(sum, @$, "_add", $1, $3);
          XEV_CALL($$, @$, "_mem", sum, nullptr);
      }
    | expression ADDOP expression { XEV_CALL($$, @$, "_addop", $1, $3); }
    | expression SUBOP expression { XEV_CALL($$, @$, "_subop", $1, $3); }
    | expression MODOP expression { XEV_CALL($$, @$, "_modop", $1, $3); }
    | expression OROP expression { XEV_CALL($$, @$, "_orop", $1, $3); }
    | expression ANDOP expression { XEV_CALL($$, @$, "_andop", $1, $3); }
    | expression DIVOP expression { XEV_CALL($$, @$, "_divop", $1, $3); }
    | expression MULOP expression { XEV_CALL($$, @$, "_mulop", $1, $3); }
    | expression POWOP expression { XEV_CALL($$, @$, "_powop", $1, $3); }
    | expression EQUAL expression { XEV_CALL($$, @$, "_equal", $1, $3); }
    | expression BELEQ expression { XEV_CALL($$, @$, "_beleq", $1, $3); }
    | expression ABOEQ expression { XEV_CALL($$, @$, "_aboeq", $1, $3); }
    | expression NOTEQ expression { XEV_CALL($$, @$, "_noteq", $1, $3); }
    | expression '<' expression { XEV_CALL($$, @$, "_below", $1, $3); }
    | expression '>' expression { XEV_CALL($$, @$, "_above", $1, $3); }
    | expression BOOLOR expression { XEV_CALL($$, @$, "_or", $1, $3); }
    | expression BOOLAND expression { XEV_CALL($$, @$, "_and", $1, $3); }
    | expression '=' expression { XEV_CALL($$, @$, "_set", $1, $3); }
    | function { $$ = $1; }
    | expression '?' expression ':' expression {
          xev_compiler_arglist* args = xev_compiler_add_argument(nullptr, $1);
          args = xev_compiler_add_argument(args, $3);
          args = xev_compiler_add_argument(args, $5);
          std::string error;
          $$ = xev_compiler_create_function(context, "_if", args, &error);
          if (!$$) {
              builderError(&@$, context, error);
              YYABORT;
          }
      }
    | expression '+' expression { XEV_CALL($$, @$, "_add", $1, $3); }
    | expression '-' expression { XEV_CALL($$, @$, "_sub", $1, $3); }
    | expression '*' expression { XEV_CALL($$, @$, "_mul", $1, $3); }
    | expression '/' expression { XEV_CALL($$, @$, "_div", $1, $3); }
    | expression '%' expression { XEV_CALL($$, @$, "_mod", $1, $3); }
    | expression '^' expression { XEV_CALL($$, @$, "pow", $1, $3); }
    | expression '|' expression { XEV_CALL($$, @$, "/*or*/", $1, $3); }
    | expression '&' expression { XEV_CALL($$, @$, "/*and*/", $1, $3); }
    | '-' expression %prec NEG { XEV_CALL($$, @$, "_neg", $2, nullptr); }
    | '+' expression %prec POS { $$ = $2; }
    | '!' expression { XEV_CALL($$, @$, "_not", $2, nullptr); }
    | parentheses { $$ = $1; }
    ;

%%
