// BEGIN SEQUENCE / RECOVER USING / ALWAYS and BREAK, also out of called functions.
STATIC s_cLog := ""

FUNCTION Thrower( x )
   BREAK x
   RETURN "not reached"

FUNCTION Deeper( x )
   RETURN Thrower( x ) + 1

FUNCTION CatchFromCalled()
   LOCAL v
   BEGIN SEQUENCE
      Deeper( "boom" )
      v := "no break"
   RECOVER USING v
      v := "caught " + v
   END SEQUENCE
   RETURN v

FUNCTION NoRecover()
   LOCAL c := "a"
   BEGIN SEQUENCE
      c += "b"
      Break()
      c += "c"
   END
   RETURN c + "d"

FUNCTION AlwaysRuns( lBreak )
   s_cLog := ""
   BEGIN SEQUENCE
      s_cLog += "body "
      IF lBreak
         BREAK "x"
      ENDIF
   RECOVER
      s_cLog += "recover "
   ALWAYS
      s_cLog += "always"
   END SEQUENCE
   RETURN s_cLog

FUNCTION AlwaysOnReturn()
   s_cLog := ""
   Inner()
   RETURN s_cLog

STATIC FUNCTION Inner()
   BEGIN SEQUENCE
      RETURN "from body"
   ALWAYS
      s_cLog += "always after return"
   END SEQUENCE
   RETURN "never"

FUNCTION ErrorAsBreak()
   LOCAL oErr, bOld := ErrorBlock( {| e | Break( e ) } )
   BEGIN SEQUENCE
      oErr := 1 + "a"
   RECOVER USING oErr
      oErr := oErr:Description + " " + oErr:Operation
   END SEQUENCE
   ErrorBlock( bOld )
   RETURN oErr

FUNCTION NestedSequences()
   LOCAL c := ""
   BEGIN SEQUENCE
      BEGIN SEQUENCE
         BREAK "inner"
      RECOVER USING c
         BREAK c + "+outer"
      END SEQUENCE
   RECOVER USING c
   END SEQUENCE
   RETURN c

FUNCTION ExitFromSequenceInLoop()
   LOCAL i, n := 0
   FOR i := 1 TO 10
      BEGIN SEQUENCE
         n++
         IF i == 3
            EXIT
         ENDIF
      END SEQUENCE
   NEXT
   RETURN n
