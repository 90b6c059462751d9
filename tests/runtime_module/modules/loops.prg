// Loops: FOR/NEXT with STEP, FOR EACH over arrays, hashes and strings, nested EXIT and LOOP.
FUNCTION ForStep( nFrom, nTo, nStep )
   LOCAL i, c := ""
   FOR i := nFrom TO nTo STEP nStep
      c += hb_NToS( i ) + " "
   NEXT i
   RETURN c + "after " + hb_NToS( i )

FUNCTION ForDefaultStep()
   LOCAL i, n := 0
   for i = 1 to 4
      n += i
   next
   RETURN n

FUNCTION ForNone()
   LOCAL i, n := 0
   FOR i := 5 TO 1
      n++
   NEXT
   RETURN n

FUNCTION NestedExitLoop()
   LOCAL i, j, c := ""
   FOR i := 1 TO 4
      IF i == 2
         LOOP
      ENDIF
      j := 0
      DO WHILE .T.
         j++
         IF j == 2
            LOOP
         ENDIF
         IF j > 3
            EXIT
         ENDIF
         c += hb_NToS( i ) + hb_NToS( j ) + ","
      ENDDO
      IF i == 3
         EXIT
      ENDIF
   NEXT
   RETURN c + hb_NToS( i )

FUNCTION EachArray()
   LOCAL x, n := 0
   FOR EACH x IN { 1, 2, 3, 4 }
      n += x
   NEXT
   RETURN n

FUNCTION EachArrayDescend()
   LOCAL x, c := ""
   FOR EACH x IN { "a", "b", "c" } DESCEND
      c += x
   NEXT
   RETURN c

FUNCTION EachHash()
   LOCAL v, c := ""
   FOR EACH v IN { "one" => 1, "two" => 2, "three" => 3 }
      c += hb_NToS( v )
      IF v == 2
         EXIT
      ENDIF
   NEXT
   RETURN c

FUNCTION EachString()
   LOCAL ch, c := ""
   FOR EACH ch IN "abc"
      c := ch + c
   NEXT
   RETURN c

FUNCTION EachWritesBack()
   LOCAL v, a := { 1, 2, 3 }, h := { "x" => 1, "y" => 2 }, c := ""
   FOR EACH v IN a
      v := v * 10
   NEXT
   FOR EACH v IN h DESCEND
      v := v + 100
   NEXT
   c := hb_NToS( a[ 1 ] ) + "," + hb_NToS( a[ 2 ] ) + "," + hb_NToS( a[ 3 ] ) + ";" + ;
        hb_NToS( h[ "x" ] ) + "," + hb_NToS( h[ "y" ] )
   RETURN c

FUNCTION EachKeepsDirectChanges()
   LOCAL v, a := { 1, 2, 3 }
   FOR EACH v IN a
      a[ 2 ] := 20
      IF v == 3
         v := 30
      ENDIF
   NEXT
   RETURN hb_NToS( a[ 1 ] ) + "," + hb_NToS( a[ 2 ] ) + "," + hb_NToS( a[ 3 ] )

FUNCTION EachStringByValue()
   LOCAL ch, s := "ab"
   FOR EACH ch IN s
      ch := "z"
   NEXT
   RETURN s

FUNCTION EachEmpty()
   LOCAL x, n := 0
   FOR EACH x IN {}
      n++
   NEXT
   RETURN n

FUNCTION DoCase( x )
   DO CASE
   CASE x < 0
      RETURN "neg"
   CASE x == 0
      RETURN "zero"
   OTHERWISE
      RETURN "pos"
   ENDCASE
   RETURN "never"

FUNCTION CaseNoMatch( x )
   LOCAL c := "none"
   DO CASE
   CASE x == 1
      c := "one"
   ENDCASE
   RETURN c

FUNCTION SwitchOf( x )
   LOCAL c := ""
   SWITCH x
   CASE 1
      c += "1"
   CASE 2
      c += "2"
      EXIT
   CASE "a"
      c += "a"
      EXIT
   OTHERWISE
      c += "other"
   ENDSWITCH
   RETURN c

FUNCTION SwitchInLoop()
   LOCAL i, c := ""
   FOR i := 1 TO 3
      SWITCH i
      CASE 2
         c += "two"
         EXIT
      OTHERWISE
         c += "x"
      END
      c += ";"
   NEXT
   RETURN c

FUNCTION WhileAbbreviated()
   LOCAL n := 0
   WHIL n < 3
      n++
   ENDD
   RETURN n

FUNCTION KeywordsAnyCase()
   local n := 0
   Do While n < 2
      n++
   EndDo
   If n == 2 ; n := 10 ; EndIf
   RETURN n
