#include "lang/parser.hpp"

#include "lang/compiler.hpp"
#include "lang/errors.hpp"
#include "lang/limits.hpp"
#include "lang/resolver.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace halvix {
namespace {

std::string toUpperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Binding strength of a two-operand operator; 0 for any other token.
int binaryPrecedence(TokenKind kind) {
    switch (kind) {
    case TokenKind::OrOr: return 1;
    case TokenKind::AndAnd: return 2;
    case TokenKind::EqualEqual:
    case TokenKind::BangEqual: return 3;
    case TokenKind::Greater:
    case TokenKind::GreaterEqual:
    case TokenKind::Less:
    case TokenKind::LessEqual: return 4;
    case TokenKind::Plus:
    case TokenKind::Minus: return 5;
    case TokenKind::Star:
    case TokenKind::Slash:
    case TokenKind::Percent: return 6;
    default: return 0;
    }
}

// The operator a compound assignment applies, or EndOfInput for any other token.
TokenKind compoundOperator(TokenKind kind) {
    switch (kind) {
    case TokenKind::PlusEqual: return TokenKind::Plus;
    case TokenKind::MinusEqual: return TokenKind::Minus;
    case TokenKind::StarEqual: return TokenKind::Star;
    case TokenKind::SlashEqual: return TokenKind::Slash;
    case TokenKind::PercentEqual: return TokenKind::Percent;
    default: return TokenKind::EndOfInput;
    }
}

// Whether evaluating `expression` cannot run a script's code, so cannot
// change a variable.
bool runsNoCode(const Expr& expression) {
    switch (expression.kind) {
    case ExprKind::Literal:
    case ExprKind::Variable: return true;
    case ExprKind::Grouping:
        return runsNoCode(*static_cast<const GroupingExpr&>(expression).expression);
    case ExprKind::Binary: {
        const auto& binary = static_cast<const BinaryExpr&>(expression);
        return runsNoCode(*binary.left) && runsNoCode(*binary.right);
    }
    default: return false;
    }
}

// `+=` as the `+` it applies, keeping where it was written.
Token combiningOperator(Token equals, TokenKind op) {
    equals.kind = op;
    equals.lexeme.pop_back();
    return equals;
}

// A token that can begin an expression but cannot go on with one before
// it: after the word `throw`, it makes a throw statement, where today's
// grammar has no other reading.
bool beginsThrownValue(TokenKind kind) {
    switch (kind) {
    case TokenKind::Identifier:
    case TokenKind::String:
    case TokenKind::Number:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Bang:
    case TokenKind::LeftBrace:
    case TokenKind::Html: return true;
    default: return false;
    }
}

bool isCallOf(const Expr& expr, std::string_view name) {
    if (expr.kind != ExprKind::Call) return false;
    const Expr& callee = *static_cast<const CallExpr&>(expr).callee;
    return callee.kind == ExprKind::Variable &&
           static_cast<const VariableExpr&>(callee).name.lexeme == name;
}

} // namespace

// Counts one level of nesting for the lifetime of a recursive rule.
class Parser::DepthGuard {
public:
    explicit DepthGuard(Parser& parser) : parser_(parser) { parser_.enterLevel(); }
    ~DepthGuard() { --parser_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    Parser& parser_;
};

// Left-associative chains (a + b + c, f()()) are built in a loop, but each
// link deepens the tree the walkers recurse into; count every link.
class Parser::ChainDepth {
public:
    explicit ChainDepth(Parser& parser) : parser_(parser) {}
    ~ChainDepth() { parser_.depth_ -= links_; }
    ChainDepth(const ChainDepth&) = delete;
    ChainDepth& operator=(const ChainDepth&) = delete;

    void deepen() {
        // Counted before enterLevel, which raises depth_ and may then throw: the destructor then
        // still subtracts exactly what was added.
        ++links_;
        parser_.enterLevel();
    }

private:
    Parser& parser_;
    int links_ = 0;
};

namespace {

class TokenListSource final : public TokenSource {
public:
    // Guarantees that the list ends with EndOfInput, which next() relies on. A token added here
    // gets an empty span at the end of the last one: after a token spanning offsets 4 to 7 it
    // spans 7 to 7.
    explicit TokenListSource(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
        if (tokens_.empty() || tokens_.back().kind != TokenKind::EndOfInput) {
            SourceSpan end = tokens_.empty() ? SourceSpan{} : tokens_.back().span;
            end.startOffset = end.endOffset;
            end.startLine = end.endLine;
            end.startColumn = end.endColumn;
            tokens_.push_back(Token{TokenKind::EndOfInput, {}, end});
        }
    }
    void next(Token& token) override {
        // The last token is copied and the index stays put, so EndOfInput can be asked for again
        // and again; earlier tokens are read once and can be moved out.
        if (next_ + 1 == tokens_.size()) {
            token = tokens_.back();
        } else {
            token = std::move(tokens_[next_++]);
        }
    }

private:
    std::vector<Token> tokens_;
    std::size_t next_ = 0;
};

class LexerSource final : public TokenSource {
public:
    // Rewinds so that parsing starts at the beginning even if the lexer has been read before. The
    // lexer is held by reference and must outlive the parser's use of it.
    explicit LexerSource(Lexer& lexer) : lexer_(lexer) { lexer_.rewind(); }
    void next(Token& token) override { lexer_.nextToken(token); }
    // Reads the rest of the text after a syntax error. If that text holds a lexical error, the
    // LexError leaves from here and replaces the ParseError, as it would if the whole text had
    // been scanned first.
    void finish() override {
        while (lexer_.nextToken().kind != TokenKind::EndOfInput) {}
    }

private:
    Lexer& lexer_;
};

} // namespace

void Parser::enterLevel() {
    // With a limit of 512, the 512th open level still passes and the 513th fails.
    if (++depth_ > kMaxNestingDepth) {
        fail("Expressions or blocks are nested too deeply.", peek().span);
    }
}

// Keeps its own copy of the source, and source_ views that copy, so ownedSource_ has to be set up
// before source_. The first token is loaded at once because the rules look at the current token
// before they advance.
Parser::Parser(std::vector<Token> tokens, std::string_view source)
    : tokens_(std::make_unique<TokenListSource>(std::move(tokens))), ownedSource_(source),
      source_(ownedSource_) {
    tokens_->next(window_[current_]);
}

// Views the lexer's normalised text, because the offsets in its tokens count from there and
// htmlBlock cuts text out by them.
Parser::Parser(Lexer& lexer)
    : tokens_(std::make_unique<LexerSource>(lexer)), source_(lexer.source()) {
    tokens_->next(window_[current_]);
}

template <typename Rule>
auto Parser::run(Rule rule) {
    try {
        return rule();
    } catch (const ParseError&) {
        tokens_->finish();
        throw;
    }
}

// ---- token operations -------------------------------------------------------

bool Parser::checkWord(std::string_view word) const {
    return check(TokenKind::Identifier) && peek().lexeme == word;
}

const Token& Parser::peekNext() {
    if (!hasNext_) {
        if (check(TokenKind::EndOfInput)) return peek();
        tokens_->next(next_);
        hasNext_ = true;
    }
    return next_;
}

const Token& Parser::advance() {
    if (!check(TokenKind::EndOfInput)) {
        current_ ^= 1;
        if (hasNext_) {
            window_[current_] = std::move(next_);
            hasNext_ = false;
        } else {
            tokens_->next(window_[current_]);
        }
    }
    return previous();
}

bool Parser::match(std::initializer_list<TokenKind> kinds) {
    for (const TokenKind kind : kinds) {
        if (check(kind)) {
            advance();
            return true;
        }
    }
    return false;
}

Token Parser::consume(TokenKind kind, std::string_view message) {
    if (!check(kind)) fail(message, peek().span);
    advance();
    return takePrevious();
}

void Parser::skipSeparators() {
    while (check(TokenKind::Newline) || check(TokenKind::Semicolon)) advance();
}

// A closing brace or the end of the text also ends a statement but is left for the caller, so `{
// return 1 }` needs no separator.
void Parser::endStatement(std::string_view message) {
    if (check(TokenKind::Newline) || check(TokenKind::Semicolon)) {
        skipSeparators();
    } else if (!check(TokenKind::RightBrace) && !check(TokenKind::EndOfInput)) {
        fail(message, peek().span);
    }
}

void Parser::fail(std::string_view message, const SourceSpan& span) const {
    throw ParseError(std::string(message), span);
}

// ---- programs and statements -----------------------------------------------

// program -> ( separators declaration )* EndOfInput
Program Parser::parseProgram() {
    return run([this] {
        auto program = std::make_shared<StmtList>();
        for (;;) {
            skipSeparators();
            if (check(TokenKind::EndOfInput)) break;
            program->push_back(declaration());
        }
        resolveProgram(*program);
        compileFunctions(*program);
        return program;
    });
}

// Accepts one expression with line breaks or semicolons around it. Anything after that fails, as
// in `a b`, and an empty text fails in primary(). resolveProgram is not called on the result.
ExprPtr Parser::parseExpressionOnly() {
    return run([this] {
        skipSeparators();
        ExprPtr expr = expression();
        skipSeparators();
        if (!check(TokenKind::EndOfInput)) fail("Unexpected tokens after expression.", peek().span);
        return expr;
    });
}

StmtPtr Parser::declaration() {
    const DepthGuard guard(*this);
    skipSeparators();
    if (match({TokenKind::Import})) return importStatement();
    if (match({TokenKind::Func})) return functionDeclaration();
    if (match({TokenKind::Route})) return routeDeclaration();
    if (match({TokenKind::Component})) return componentDeclaration();
    if (startsTest()) return testDeclaration();
    if (match({TokenKind::Let, TokenKind::Const})) return varDeclaration(true);
    return statement();
}

StmtPtr Parser::statement() {
    const DepthGuard guard(*this);
    skipSeparators();
    if (match({TokenKind::If})) return ifStatement();
    if (match({TokenKind::Loop})) return loopStatement();
    if (match({TokenKind::While})) return whileStatement();
    if (match({TokenKind::Return})) return returnStatement();
    if (startsTry()) return tryStatement();
    if (startsThrow()) return throwStatement();
    if (checkWord("finally") && peekNext().kind == TokenKind::LeftBrace) {
        fail("'finally' without 'try'.", peek().span);
    }
    if (match({TokenKind::Break})) {
        return jumpStatement<BreakStmt>("Expected newline or ';' after break.");
    }
    if (match({TokenKind::Continue})) {
        return jumpStatement<ContinueStmt>("Expected newline or ';' after continue.");
    }
    if (match({TokenKind::LeftBrace})) return block();
    return expressionStatement(true);
}

// break and continue: the keyword alone.
template <typename Node>
StmtPtr Parser::jumpStatement(std::string_view endMessage) {
    // Taken before endStatement, whose advances reuse the window slot that holds the keyword.
    Token keyword = takePrevious();
    endStatement(endMessage);
    const SourceSpan span = keyword.span;
    return std::make_unique<Node>(std::move(keyword), span);
}

// block -> "{" declaration* "}"   (the brace is already consumed)
std::unique_ptr<BlockStmt> Parser::block() {
    const SourceSpan open = previous().span;
    StmtList statements;
    skipSeparators();
    // Stops at EndOfInput as well, so that a missing brace ends the loop and consume reports it.
    while (!check(TokenKind::RightBrace) && !check(TokenKind::EndOfInput)) {
        statements.push_back(declaration());
        skipSeparators();
    }
    const Token close = consume(TokenKind::RightBrace, "Expected '}' after block.");
    return std::make_unique<BlockStmt>(std::move(statements), spanBetween(open, close.span));
}

// varDecl -> ( "let" | "const" ) Identifier ( "=" expression )?
StmtPtr Parser::varDeclaration(bool mustEnd) {
    const Token keyword = takePrevious();
    const bool isConst = keyword.kind == TokenKind::Const;
    const Token name = consume(TokenKind::Identifier, "Expected variable name.");
    ExprPtr initializer;
    if (match({TokenKind::Equal})) {
        initializer = expression();
    } else if (isConst) {
        fail("const variables must be initialized.", name.span);
    }
    const SourceSpan last = initializer ? initializer->span : name.span;
    // A loop header passes false: its semicolon has to stay for loopStatement to consume.
    if (mustEnd) endStatement("Expected newline or ';' after variable declaration.");
    return std::make_unique<VarDeclStmt>(name, std::move(initializer), isConst,
                                         spanBetween(keyword.span, last));
}

// function -> "func" Identifier "(" parameters? ")" separators "{" block
StmtPtr Parser::functionDeclaration() {
    const Token keyword = takePrevious();
    const Token name = consume(TokenKind::Identifier, "Expected function name.");
    consume(TokenKind::LeftParen, "Expected '(' after function name.");
    std::vector<Token> params;
    if (!check(TokenKind::RightParen)) {
        do {
            params.push_back(consume(TokenKind::Identifier, "Expected parameter name."));
        } while (match({TokenKind::Comma}));
    }
    consume(TokenKind::RightParen, "Expected ')' after parameter list.");
    skipSeparators();
    consume(TokenKind::LeftBrace, "Expected '{' before function body.");
    std::unique_ptr<BlockStmt> body = block();
    const SourceSpan span = spanBetween(keyword.span, body->span);
    return std::make_unique<FuncDeclStmt>(name, std::move(params), std::move(body), span);
}

// route -> "route" expression ( method name )? ( middleware names )? "{" block
StmtPtr Parser::routeDeclaration() {
    const Token keyword = takePrevious();
    ExprPtr path = expression();
    std::string method = "GET";
    skipSeparators();
    // `method` and `middleware` are ordinary identifiers to the lexer and have meaning only at
    // this point. The path ends before them because an identifier cannot continue a finished
    // expression.
    if (checkWord("method")) {
        advance();
        if (!check(TokenKind::Identifier) && !check(TokenKind::String)) {
            fail("Expected HTTP method after 'method'.", peek().span);
        }
        // `method post` and `method "post"` both give POST; without the clause the method stays
        // GET.
        method = toUpperAscii(advance().lexeme);
        skipSeparators();
    }
    std::vector<Token> middleware;
    if (checkWord("middleware")) {
        advance();
        do {
            middleware.push_back(
                consume(TokenKind::Identifier, "Expected middleware name after 'middleware'."));
        } while (match({TokenKind::Comma}));
        skipSeparators();
    }
    consume(TokenKind::LeftBrace, "Expected '{' before route body.");
    std::unique_ptr<BlockStmt> body = block();
    const SourceSpan span = spanBetween(keyword.span, body->span);
    return std::make_unique<RouteDeclStmt>(keyword, std::move(path), std::move(method),
                                           std::move(middleware), std::move(body), span);
}

// component -> "component" name "{" "html" htmlBlock "}"
StmtPtr Parser::componentDeclaration() {
    const Token keyword = takePrevious();
    if (!check(TokenKind::Identifier) && !check(TokenKind::String)) {
        fail("Expected component name.", peek().span);
    }
    // Copied, because the consume calls that follow reuse the window slot.
    const Token name = advance();
    consume(TokenKind::LeftBrace, "Expected '{' before component body.");
    skipSeparators();
    const Token html = consume(TokenKind::Html, "Expected html block inside component.");
    // Consumes the html block's own braces, so the RightBrace expected below is the component's.
    HtmlBlock block = htmlBlock(html);
    skipSeparators();
    const Token close = consume(TokenKind::RightBrace, "Expected '}' after component body.");
    skipSeparators();
    return std::make_unique<ComponentDeclStmt>(keyword, name, std::move(block.text), block.origin,
                                               spanBetween(keyword.span, close.span));
}

// test -> "test" String "{" block
StmtPtr Parser::testDeclaration() {
    const Token keyword = takePrevious();
    const Token name = advance();
    skipSeparators();
    consume(TokenKind::LeftBrace, "Expected '{' before test body.");
    std::unique_ptr<BlockStmt> body = block();
    const SourceSpan span = spanBetween(keyword.span, body->span);
    return std::make_unique<TestDeclStmt>(keyword, name, std::move(body), span);
}

StmtPtr Parser::importStatement() {
    const Token keyword = takePrevious();
    ExprPtr path = expression();
    endStatement("Expected newline or ';' after import statement.");
    const SourceSpan span = spanBetween(keyword.span, path->span);
    return std::make_unique<ImportStmt>(keyword, std::move(path), span);
}

StmtPtr Parser::ifStatement() {
    const Token keyword = takePrevious();
    consume(TokenKind::LeftParen, "Expected '(' after if.");
    ExprPtr condition = expression();
    consume(TokenKind::RightParen, "Expected ')' after if condition.");
    StmtPtr thenBranch = statement();
    // Lets else stand on a line of its own. In `if (a) if (b) x; else y` the inner if sees the
    // else first and takes it.
    skipSeparators();
    StmtPtr elseBranch;
    if (match({TokenKind::Else})) elseBranch = statement();
    const SourceSpan last = elseBranch ? elseBranch->span : thenBranch->span;
    return std::make_unique<IfStmt>(std::move(condition), std::move(thenBranch),
                                    std::move(elseBranch), spanBetween(keyword.span, last));
}

StmtPtr Parser::whileStatement() {
    const Token keyword = takePrevious();
    consume(TokenKind::LeftParen, "Expected '(' after while.");
    ExprPtr condition = expression();
    consume(TokenKind::RightParen, "Expected ')' after while condition.");
    StmtPtr body = statement();
    const SourceSpan span = spanBetween(keyword.span, body->span);
    return std::make_unique<WhileStmt>(std::move(condition), std::move(body), span);
}

// loop -> "loop" "(" initializer? ";" condition? ";" increment? ")" statement
//       | "loop" "(" Identifier ( "," Identifier )? "in" expression ")" statement
StmtPtr Parser::loopStatement() {
    const Token keyword = takePrevious();
    consume(TokenKind::LeftParen, "Expected '(' after loop.");
    // A name followed by `in` or a comma is no counted loop's initializer.
    if (check(TokenKind::Identifier)) {
        const Token& next = peekNext();
        if (next.kind == TokenKind::Comma ||
            (next.kind == TokenKind::Identifier && next.lexeme == "in")) {
            return forEachStatement(keyword);
        }
    }
    StmtPtr initializer;
    if (!check(TokenKind::Semicolon)) {
        initializer = match({TokenKind::Let, TokenKind::Const}) ? varDeclaration(false)
                                                                : expressionStatement(false);
    }
    consume(TokenKind::Semicolon, "Expected ';' after loop initializer.");
    ExprPtr condition;
    if (!check(TokenKind::Semicolon)) condition = expression();
    consume(TokenKind::Semicolon, "Expected ';' after loop condition.");
    ExprPtr increment;
    if (!check(TokenKind::RightParen)) increment = expression();
    consume(TokenKind::RightParen, "Expected ')' after loop header.");
    StmtPtr body = statement();
    const SourceSpan span = spanBetween(keyword.span, body->span);
    return std::make_unique<LoopStmt>(std::move(initializer), std::move(condition),
                                      std::move(increment), std::move(body), span);
}

// After "loop" "(": the names, "in", the collection, ")" and the body.
StmtPtr Parser::forEachStatement(const Token& keyword) {
    std::vector<Token> names;
    names.push_back(consume(TokenKind::Identifier, "Expected loop variable name."));
    if (match({TokenKind::Comma})) {
        names.push_back(consume(TokenKind::Identifier, "Expected loop variable name after ','."));
        if (names[1].lexeme == names[0].lexeme) {
            fail("The two loop variables need different names.", names[1].span);
        }
    }
    if (!checkWord("in")) fail("Expected 'in' after loop variables.", peek().span);
    advance();
    ExprPtr collection = expression();
    consume(TokenKind::RightParen, "Expected ')' after loop collection.");
    StmtPtr body = statement();
    const SourceSpan span = spanBetween(keyword.span, body->span);
    return std::make_unique<ForEachStmt>(std::move(names), std::move(collection), std::move(body),
                                         span);
}

bool Parser::startsTry() {
    if (!checkWord("try") || peekNext().kind != TokenKind::LeftBrace) return false;
    advance();
    return true;
}

// A name followed by a string has no other reading.
bool Parser::startsTest() {
    if (!checkWord("test") || peekNext().kind != TokenKind::String) return false;
    advance();
    return true;
}

bool Parser::startsThrow() {
    if (!checkWord("throw") || !beginsThrownValue(peekNext().kind)) return false;
    advance();
    return true;
}

// try -> "try" block ( "catch" "(" Identifier ")" block )? ( "finally" block )?
//        with at least one clause; separators may stand before each clause.
StmtPtr Parser::tryStatement() {
    const Token keyword = takePrevious();
    std::unique_ptr<BlockStmt> body = clauseBlock("Expected '{' after try.");
    skipSeparators();
    Token catchName;
    std::unique_ptr<BlockStmt> catchBlock;
    if (checkWord("catch")) {
        advance();
        consume(TokenKind::LeftParen, "Expected '(' after catch.");
        catchName = consume(TokenKind::Identifier, "Expected error variable name after 'catch ('.");
        consume(TokenKind::RightParen, "Expected ')' after error variable name.");
        catchBlock = clauseBlock("Expected '{' after catch (...).");
        skipSeparators();
    }
    std::unique_ptr<BlockStmt> finallyBlock;
    if (checkWord("finally") && peekNext().kind == TokenKind::LeftBrace) {
        advance();
        finallyBlock = clauseBlock("Expected '{' after finally.");
    }
    if (!catchBlock && !finallyBlock) {
        fail("Expected 'catch' or 'finally' after try block.", peek().span);
    }
    const SourceSpan last = finallyBlock ? finallyBlock->span : catchBlock->span;
    return std::make_unique<TryStmt>(std::move(body), std::move(catchName), std::move(catchBlock),
                                     std::move(finallyBlock), spanBetween(keyword.span, last));
}

std::unique_ptr<BlockStmt> Parser::clauseBlock(std::string_view message) {
    consume(TokenKind::LeftBrace, message);
    return block();
}

// throw -> "throw" expression
StmtPtr Parser::throwStatement() {
    Token keyword = takePrevious();
    ExprPtr value = expression();
    endStatement("Expected newline or ';' after throw statement.");
    const SourceSpan span = spanBetween(keyword.span, value->span);
    return std::make_unique<ThrowStmt>(std::move(keyword), std::move(value), span);
}

StmtPtr Parser::returnStatement() {
    const Token keyword = takePrevious();
    ExprPtr value;
    // The value has to start on the same line: in `return`, line break, `x`, the return has no
    // value and x is a separate statement.
    if (!check(TokenKind::RightBrace) && !check(TokenKind::Semicolon) &&
        !check(TokenKind::Newline) && !check(TokenKind::EndOfInput)) {
        value = expression();
    }
    const SourceSpan last = value ? value->span : keyword.span;
    endStatement("Expected newline or ';' after return statement.");
    return std::make_unique<ReturnStmt>(keyword, std::move(value), spanBetween(keyword.span, last));
}

StmtPtr Parser::expressionStatement(bool mustEnd) {
    ExprPtr expr = expression();
    const SourceSpan span = expr->span;
    // `catch (e) {` reads as a call to catch; no try stands before it.
    if (mustEnd && check(TokenKind::LeftBrace) && isCallOf(*expr, "catch")) {
        fail("'catch' without 'try'.", span);
    }
    if (mustEnd) endStatement("Expected newline or ';' after expression.");
    return std::make_unique<ExpressionStmt>(std::move(expr), span);
}

// ---- expressions -----------------------------------------------------------

ExprPtr Parser::expression() { return assignment(); }

// assignment -> conditional ( ( "=" | "+=" | "-=" | "*=" | "/=" | "%=" ) assignment )?
ExprPtr Parser::assignment() {
    const DepthGuard guard(*this);
    ExprPtr expr = conditional();
    const TokenKind compound = compoundOperator(peek().kind);
    if (compound == TokenKind::EndOfInput && !check(TokenKind::Equal)) return expr;
    advance();
    Token equals = takePrevious();
    ExprPtr value = assignment();
    if (expr->kind == ExprKind::Get || expr->kind == ExprKind::Index) {
        return elementAssignment(std::move(expr), equals, compound, std::move(value));
    }
    auto* variable = dynamic_cast<VariableExpr*>(expr.get());
    if (variable == nullptr) fail("Invalid assignment target.", equals.span);
    const SourceSpan span = spanBetween(variable->span, value->span);
    if (compound == TokenKind::EndOfInput) {
        return std::make_unique<AssignExpr>(variable->name, std::move(value), span);
    }
    Token name = variable->name;
    value = compoundValue(std::move(expr), std::move(equals), compound, std::move(value));
    auto assignment = std::make_unique<AssignExpr>(std::move(name), std::move(value), span);
    assignment->compound = true;
    assignment->appendsInPlace = compound == TokenKind::Plus;
    assignment->pieceRunsCode =
        !runsNoCode(*static_cast<const BinaryExpr&>(*assignment->value).right);
    return assignment;
}

// `x op= v` is `x = x op v`: the operator reads x before v runs and reports
// its errors as the plain operator does, at the compound token.
ExprPtr Parser::compoundValue(ExprPtr target, Token equals, TokenKind op, ExprPtr value) {
    const SourceSpan span = spanBetween(target->span, value->span);
    return std::make_unique<BinaryExpr>(std::move(target), combiningOperator(std::move(equals), op),
                                        std::move(value), span);
}

// A chain of `.name`, `[index]` and a final `[]` down from a variable, as
// the place to change; the index expressions move into the steps.
ExprPtr Parser::elementAssignment(ExprPtr target, const Token& equals, TokenKind op,
                                  ExprPtr value) {
    std::vector<PlaceStep> path;
    Expr* root = target.get();
    for (;;) {
        if (root->kind == ExprKind::Get) {
            auto& get = static_cast<GetExpr&>(*root);
            path.push_back({PlaceStep::Kind::Member, get.name, nullptr});
            root = get.object.get();
        } else if (root->kind == ExprKind::Index) {
            auto& index = static_cast<IndexExpr&>(*root);
            const auto kind = index.index ? PlaceStep::Kind::Index : PlaceStep::Kind::Append;
            path.push_back({kind, index.bracket, std::move(index.index)});
            root = index.object.get();
        } else {
            break;
        }
    }
    if (root->kind != ExprKind::Variable) fail("Invalid assignment target.", equals.span);
    std::reverse(path.begin(), path.end());
    const auto& variable = static_cast<const VariableExpr&>(*root);
    const SourceSpan span = spanBetween(variable.span, value->span);
    auto assignment =
        std::make_unique<ElementAssignExpr>(variable.name, std::move(path), std::move(value), span);
    if (op != TokenKind::EndOfInput) assignment->op = combiningOperator(equals, op);
    return assignment;
}

// conditional -> binary ( "?" assignment ":" assignment )?
// Right to left and below ||, as in C and JavaScript: a ? b : c ? d : e is
// a ? b : (c ? d : e).
ExprPtr Parser::conditional() {
    ExprPtr condition = binary(1);
    if (!match({TokenKind::Question})) return condition;
    ExprPtr chosen = assignment();
    consume(TokenKind::Colon, "Expected ':' after the first branch of '?'.");
    ExprPtr otherwise = assignment();
    const SourceSpan span = spanBetween(condition->span, otherwise->span);
    return std::make_unique<ConditionalExpr>(std::move(condition), std::move(chosen),
                                             std::move(otherwise), span);
}

// Precedence climbing over the six left-associative levels, from || (lowest)
// to * and / (highest): one frame per operand instead of one per level.
ExprPtr Parser::binary(int minPrecedence) {
    // For `1 + 2 * 3 - 4` the first call reads 1 and meets + (5), so the right side is binary(6).
    // That takes 2 * 3, as * is 6, and stops at - (5). The loop then makes the sum the left side
    // of the subtraction, giving (1 + (2 * 3)) - 4.
    ChainDepth chain(*this);
    ExprPtr expr = unary();
    for (int precedence = binaryPrecedence(peek().kind);
         precedence >= minPrecedence && precedence > 0;
         precedence = binaryPrecedence(peek().kind)) {
        chain.deepen();
        advance();
        Token op = takePrevious();
        // One higher than the operator's own strength, so an equal operator after it returns to
        // this loop and groups to the left.
        ExprPtr right = binary(precedence + 1);
        const SourceSpan span = spanBetween(expr->span, right->span);
        expr = std::make_unique<BinaryExpr>(std::move(expr), std::move(op), std::move(right), span);
    }
    return expr;
}

// unary -> ( "!" | "-" ) unary | call
ExprPtr Parser::unary() {
    // Prefix operators nest to the right and bind looser than postfix ones: `-a.b` negates a.b.
    const DepthGuard guard(*this);
    if (!match({TokenKind::Bang, TokenKind::Minus})) return call();
    Token op = takePrevious();
    ExprPtr right = unary();
    const SourceSpan span = spanBetween(op.span, right->span);
    return std::make_unique<UnaryExpr>(std::move(op), std::move(right), span);
}

// call -> primary ( "(" arguments? ")" | "[" expression "]" | "." Identifier )*
ExprPtr Parser::call() {
    ChainDepth chain(*this);
    ExprPtr expr = primary();
    for (;;) {
        if (match({TokenKind::LeftParen})) {
            chain.deepen();
            expr = finishCall(std::move(expr));
        } else if (match({TokenKind::LeftBracket})) {
            chain.deepen();
            expr = indexOrAppendSlot(std::move(expr));
        } else if (match({TokenKind::Dot})) {
            chain.deepen();
            Token name = consume(TokenKind::Identifier, "Expected property name after '.'.");
            const SourceSpan span = spanBetween(expr->span, name.span);
            expr = std::make_unique<GetExpr>(std::move(expr), std::move(name), span);
        } else {
            return expr;
        }
    }
}

// After '[': `target[index]`, or `target[]`, which only an `=` may follow
// (it appends; see elementAssignment), as an index without an expression.
ExprPtr Parser::indexOrAppendSlot(ExprPtr target) {
    Token bracket = takePrevious();
    ExprPtr index;
    if (!check(TokenKind::RightBracket)) index = expression();
    const Token close = consume(TokenKind::RightBracket, "Expected ']' after index.");
    if (!index && !check(TokenKind::Equal)) fail("Expected '=' after '[]'.", peek().span);
    const SourceSpan span = spanBetween(bracket.span, close.span);
    return std::make_unique<IndexExpr>(std::move(target), std::move(index), std::move(bracket),
                                       span);
}

// `for (x in xs)` as other languages write it: a call of `for` whose one
// argument is followed by the name `in`.
bool Parser::looksLikeForIn(const Expr& callee, const std::vector<ExprPtr>& arguments) const {
    const auto* name = dynamic_cast<const VariableExpr*>(&callee);
    return name != nullptr && (name->name.lexeme == "for" || name->name.lexeme == "foreach") &&
           arguments.size() == 1 && check(TokenKind::Identifier) && peek().lexeme == "in";
}

ExprPtr Parser::finishCall(ExprPtr callee) {
    std::vector<ExprPtr> arguments;
    if (!check(TokenKind::RightParen)) {
        do {
            arguments.push_back(expression());
        } while (match({TokenKind::Comma}));
    }
    if (looksLikeForIn(*callee, arguments)) {
        fail("Expected ')' after arguments: a loop over a collection is written loop (x in xs).",
             peek().span);
    }
    Token paren = consume(TokenKind::RightParen, "Expected ')' after arguments.");
    const SourceSpan span = spanBetween(callee->span, paren.span);
    return std::make_unique<CallExpr>(std::move(callee), std::move(paren), std::move(arguments),
                                      span);
}

ExprPtr Parser::primary() {
    if (match({TokenKind::False})) return std::make_unique<LiteralExpr>(false, previous().span);
    if (match({TokenKind::True})) return std::make_unique<LiteralExpr>(true, previous().span);
    if (match({TokenKind::Number})) return numberLiteral(previous());
    if (match({TokenKind::String})) {
        Token literal = takePrevious();
        return std::make_unique<LiteralExpr>(std::move(literal.lexeme), literal.span);
    }
    if (match({TokenKind::Identifier})) {
        Token name = takePrevious();
        const SourceSpan span = name.span;
        return std::make_unique<VariableExpr>(std::move(name), span);
    }
    if (match({TokenKind::LeftBracket})) return arrayLiteral();
    if (match({TokenKind::LeftBrace})) return objectLiteral();
    if (match({TokenKind::Html})) {
        Token keyword = takePrevious();
        HtmlBlock block = htmlBlock(keyword);
        const SourceSpan span = spanBetween(keyword.span, block.close.span);
        return std::make_unique<HtmlExpr>(std::move(keyword), std::move(block.text), block.origin,
                                          span);
    }
    if (match({TokenKind::LeftParen})) {
        const SourceSpan open = previous().span;
        ExprPtr inner = expression();
        const Token close = consume(TokenKind::RightParen, "Expected ')' after expression.");
        return std::make_unique<GroupingExpr>(std::move(inner), spanBetween(open, close.span));
    }
    if (previous().kind == TokenKind::Plus && check(TokenKind::Plus) &&
        previous().span.endOffset == peek().span.startOffset) {
        fail("Expected expression: '++' is not an operator; write x += 1.", peek().span);
    }
    fail("Expected expression.", peek().span);
}

// Digits alone are an integer; with a fraction or an exponent, a float.
ExprPtr Parser::numberLiteral(const Token& token) {
    const char* first = token.lexeme.data();
    const char* last = first + token.lexeme.size();
    if (token.lexeme.find_first_of(".eE") != std::string::npos) {
        double value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error != std::errc{} || end != last) fail("Float literal is out of range.", token.span);
        return std::make_unique<LiteralExpr>(value, token.span);
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc{} || end != last) fail("Integer literal is out of range.", token.span);
    return std::make_unique<LiteralExpr>(value, token.span);
}

// array -> "[" ( expression ( "," expression )* )? "]", separators allowed around elements
ExprPtr Parser::arrayLiteral() {
    const SourceSpan open = previous().span;
    std::vector<ExprPtr> elements;
    skipSeparators();
    if (!check(TokenKind::RightBracket)) {
        do {
            // Skips line breaks after the bracket and after each comma. A comma still needs an
            // element behind it, so `[1, ]` fails.
            skipSeparators();
            elements.push_back(expression());
            skipSeparators();
        } while (match({TokenKind::Comma}));
    }
    const Token close = consume(TokenKind::RightBracket, "Expected ']' after array literal.");
    return std::make_unique<ArrayExpr>(std::move(elements), spanBetween(open, close.span));
}

// object -> "{" ( key ":" expression ( "," key ":" expression )* )? "}"
ExprPtr Parser::objectLiteral() {
    const SourceSpan open = previous().span;
    std::vector<ObjectExpr::Entry> entries;
    skipSeparators();
    if (!check(TokenKind::RightBrace)) {
        do {
            skipSeparators();
            if (!check(TokenKind::Identifier) && !check(TokenKind::String)) {
                fail("Expected object key.", peek().span);
            }
            Token key = advance();
            consume(TokenKind::Colon, "Expected ':' after object key.");
            // Keys are kept as written and not compared, so `{a: 1, a: 2}` yields two entries in
            // that order.
            entries.emplace_back(std::move(key), expression());
            skipSeparators();
        } while (match({TokenKind::Comma}));
    }
    const Token close = consume(TokenKind::RightBrace, "Expected '}' after object literal.");
    return std::make_unique<ObjectExpr>(std::move(entries), spanBetween(open, close.span));
}

// The lexer reads the text between the braces as one token, which is not
// parsed: the text goes to the template engine exactly as written.
Parser::HtmlBlock Parser::htmlBlock(const Token& keyword) {
    const Token open = consume(TokenKind::LeftBrace, "Expected '{' after html.");
    const std::uint64_t textStart = open.span.endOffset;
    const SourceSpan origin{textStart,         open.span.endLine,   open.span.endColumn, textStart,
                            open.span.endLine, open.span.endColumn, open.span.file};
    (void)match({TokenKind::HtmlText});
    if (!check(TokenKind::RightBrace)) fail("Expected '}' after html block.", keyword.span);
    const Token& close = advance();
    return {std::string(source_.substr(textStart, close.span.startOffset - textStart)), origin,
            close};
}

} // namespace halvix
