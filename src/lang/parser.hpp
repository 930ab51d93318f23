#pragma once

#include "lang/ast.hpp"
#include "lang/lexer.hpp"
#include "lang/token.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

// Where the parser's tokens come from, one at a time.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    // Sets `token` to the next token; EndOfInput again once there are no more.
    virtual void next(Token& token) = 0;
    // Called when parsing failed: a source that has not scanned all of its
    // text yet must do so now, so a lexical error anywhere still wins.
    virtual void finish() {}
};

// Recursive descent over the tokens of one source, with one token of
// lookahead. The first error throws ParseError; there is no recovery.
class Parser {
public:
    // `source` is the normalised text the tokens were scanned from: html
    // blocks are cut out of it by token offsets.
    Parser(std::vector<Token> tokens, std::string_view source);
    // Pulls tokens from `lexer` while parsing, so the whole token list never
    // exists at once. A lexical error anywhere in the text still takes
    // precedence over a parse error, as if the text had been scanned first.
    // The lexer must outlive the parser.
    explicit Parser(Lexer& lexer);

    [[nodiscard]] Program parseProgram();
    // One template expression, alone apart from separators.
    [[nodiscard]] ExprPtr parseExpressionOnly();

private:
    class DepthGuard;
    class ChainDepth;

    // Statements.
    StmtPtr declaration();
    StmtPtr statement();
    std::unique_ptr<BlockStmt> block();
    StmtPtr varDeclaration(bool mustEnd);
    StmtPtr functionDeclaration();
    StmtPtr routeDeclaration();
    StmtPtr componentDeclaration();
    StmtPtr testDeclaration();
    StmtPtr importStatement();
    StmtPtr ifStatement();
    StmtPtr whileStatement();
    StmtPtr loopStatement();
    StmtPtr forEachStatement(const Token& keyword);
    StmtPtr tryStatement();
    std::unique_ptr<BlockStmt> clauseBlock(std::string_view message);
    StmtPtr throwStatement();
    // try, throw and finally are names elsewhere: they begin a statement
    // only where the token after them could not go on with an expression.
    // True, past the word, when it begins its statement here.
    [[nodiscard]] bool startsTry();
    [[nodiscard]] bool startsThrow();
    // `test` is a name too: followed by a string, it begins a test.
    [[nodiscard]] bool startsTest();
    StmtPtr returnStatement();
    template <typename Node>
    StmtPtr jumpStatement(std::string_view endMessage);
    StmtPtr expressionStatement(bool mustEnd);

    // Expressions, lowest precedence first.
    ExprPtr expression();
    ExprPtr assignment();
    ExprPtr compoundValue(ExprPtr target, Token equals, TokenKind op, ExprPtr value);
    ExprPtr elementAssignment(ExprPtr target, const Token& equals, TokenKind op, ExprPtr value);
    ExprPtr indexOrAppendSlot(ExprPtr target);
    ExprPtr conditional();
    // Two-operand operators binding at least as strongly as `minPrecedence`.
    ExprPtr binary(int minPrecedence);
    ExprPtr unary();
    ExprPtr call();
    ExprPtr finishCall(ExprPtr callee);
    [[nodiscard]] bool looksLikeForIn(const Expr& callee,
                                      const std::vector<ExprPtr>& arguments) const;
    ExprPtr primary();
    ExprPtr numberLiteral(const Token& token);
    ExprPtr arrayLiteral();
    ExprPtr objectLiteral();
    // After the html keyword: the raw text between the braces and the closing brace.
    // The text between an html block's braces, where it begins, and the
    // closing brace.
    struct HtmlBlock {
        std::string text;
        SourceSpan origin;
        Token close;
    };
    HtmlBlock htmlBlock(const Token& keyword);

    template <typename Rule>
    auto run(Rule rule);

    // Token operations.
    [[nodiscard]] const Token& peek() const { return window_[current_]; }
    [[nodiscard]] const Token& previous() const { return window_[current_ ^ 1]; }
    [[nodiscard]] bool check(TokenKind kind) const { return peek().kind == kind; }
    [[nodiscard]] bool checkWord(std::string_view word) const;
    // The token after the current one, read ahead once.
    [[nodiscard]] const Token& peekNext();
    const Token& advance();
    bool match(std::initializer_list<TokenKind> kinds);
    // Moves the token just passed out of the parser: callers store it in a node.
    Token takePrevious() { return std::move(window_[current_ ^ 1]); }
    Token consume(TokenKind kind, std::string_view message);
    void skipSeparators();
    void endStatement(std::string_view message);
    [[noreturn]] void fail(std::string_view message, const SourceSpan& span) const;
    // One more level of nesting; past the cap, a ParseError at the current token.
    void enterLevel();

    std::unique_ptr<TokenSource> tokens_;
    std::string ownedSource_;
    std::string_view source_;
    // The current token and the one before it; advancing flips which slot is
    // current and fills the other in place, so tokens are never moved (but
    // for one that peekNext read ahead).
    Token window_[2];
    unsigned current_ = 0;
    // The token after the current one, once peekNext read it.
    Token next_;
    bool hasNext_ = false;
    int depth_ = 0;
};

} // namespace halvix
