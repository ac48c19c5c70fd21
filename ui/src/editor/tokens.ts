// Comments of Structured Text: "//" to the end of the line, and "(* ... *)" which nests.
import { ExternalTokenizer, type InputStream } from '@lezer/lr';
import { BlockComment, LineComment } from './iecst.grammar.terms';

const SLASH = 47;
const STAR = 42;
const LPAREN = 40;
const RPAREN = 41;
const NEWLINE = 10;

// input.next changes as the stream advances; reading it through a call keeps the type checker honest.
const at = (input: InputStream, offset = 0): number => (offset ? input.peek(offset) : input.next);

export const iecstCommentTokenizer = new ExternalTokenizer((input: InputStream) => {
  if (at(input) === SLASH && at(input, 1) === SLASH) {
    input.advance(2);
    while (at(input) !== NEWLINE && at(input) >= 0) input.advance();
    input.acceptToken(LineComment);
    return;
  }
  if (at(input) === LPAREN && at(input, 1) === STAR) {
    input.advance(2);
    let depth = 1;
    while (at(input) >= 0) {
      if (at(input) === LPAREN && at(input, 1) === STAR) {
        depth++;
        input.advance(2);
      } else if (at(input) === STAR && at(input, 1) === RPAREN) {
        depth--;
        input.advance(2);
        if (depth === 0) break;
      } else {
        input.advance();
      }
    }
    input.acceptToken(BlockComment);
  }
});
