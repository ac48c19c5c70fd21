#pragma once

#include <string>

namespace brannox::frontend::testing {

// A realistic source: a TYPE block followed by a function block using every statement form.
inline const std::string kConveyor = R"((* Conveyor control (* with a nested comment *) *)
TYPE
  Point : STRUCT
    x : INT;
    y : INT := 3;
  END_STRUCT;
  Mode : (Idle, Running := 5, Fault);
  Buffer : ARRAY [1..10, 0..N-1] OF REAL;
  Percent : INT (0 .. 100);
  Speed : REAL
END_TYPE

FUNCTION_BLOCK Conveyor
VAR_INPUT
  start : BOOL;
  sensor AT %IX0.3 : BOOL;
END_VAR
VAR_OUTPUT
  motor : BOOL;
  speed AT %QW4 : WORD;
END_VAR
VAR
  timer : TON;
  count : DINT := 16#FF;
  name : STRING[20] := 'belt$N';
  grid : ARRAY[1..3, 0..1] OF ARRAY[0..1] OF STRING[10];
  mode : Mode;
  i : INT;
END_VAR
VAR CONSTANT
  LIMIT : INT := 2#1010;
  DELAY : TIME := T#1s500ms;
  START_OF_DAY : TIME_OF_DAY := TOD#06:00:00;
END_VAR
// call with named arguments
timer(IN := start AND NOT %IX0.3, PT := DELAY);
IF timer.Q THEN
  motor := TRUE;
ELSIF count > LIMIT THEN
  motor := FALSE;
ELSE
  RETURN;
END_IF;
CASE mode OF
  0, 2..4: count := count + 1;
  5: count := 0;
ELSE
  count := -1;
END_CASE;
FOR i := 10 TO 0 BY -2 DO
  IF i = 4 THEN CONTINUE; END_IF;
  speed := speed + i * 2;
END_FOR;
WHILE count < 100 DO
  count := count * 2;
  IF count > 50 THEN EXIT; END_IF;
END_WHILE;
REPEAT
  count := count - 1;
UNTIL count <= 0 END_REPEAT;
%QW4 := 1.5e2 ** 2;
END_FUNCTION_BLOCK
)";

}  // namespace brannox::frontend::testing
