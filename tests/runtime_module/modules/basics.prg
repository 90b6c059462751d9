* Functions, parameters, locals, assignments, IF and DO WHILE.
// the module's first function
FUNCTION Add( a, b )
   RETURN a + b

function Countdown( n )
   local nSteps := 0, cOut := ""
   do while n > 0
      cOut += Str( n, 1 )
      n--
      ++nSteps
   enddo
   return cOut + "/" + hb_NToS( nSteps )

FUNC Classify( x )
   LOCAL c
   IF x < 0
      c := "neg"
   ELSEIF x == 0
      c := "zero"
   ELSE
      c = "pos"   && '=' at the start of a statement assigns
   ENDIF
   RETURN c

FUNCTION Compound()
   LOCAL n := 10
   n += 5 ; n -= 3 ; n *= 2
   n /= 4
   n ^= 2
   n %= 7
   RETURN n

FUNCTION Continued( a, ;
                    b )
   RETURN a * ;
          b   /* a block comment */ + 1

PROCEDURE NothingBack()
   LOCAL x := 1
   RETURN

FUNCTION ParamCount( a, b, c )
   RETURN PCount()

FUNCTION MissingArgs( a, b )
   RETURN b == NIL

STATIC FUNCTION Hidden()
   RETURN "hidden"

FUNCTION CallsHidden()
   RETURN Hidden() + Add( "-", "x" )

FUNCTION Recurse( n )
   IF n <= 1
      RETURN 1
   ENDIF
   RETURN n * Recurse( n - 1 )
