// Arguments passed by reference (@var) and where a runtime error was raised.
STATIC s_nHits := 0

FUNCTION Bump( n )
   n := n + 1
   RETURN n * 10

FUNCTION Swap( a, b )
   LOCAL t := a
   a := b
   b := t
   RETURN NIL

FUNCTION NoParams()
   RETURN NIL

FUNCTION Chain( n )
   Bump( @n )
   Bump( @n )
   RETURN NIL

FUNCTION KeptByBlock( n )
   LOCAL b := {|| n }
   n := n * 3
   RETURN b

FUNCTION LocalByRef()
   LOCAL x := 1, r
   r := Bump( @x )
   RETURN HB_NTOS( x ) + "/" + HB_NTOS( r )

FUNCTION LocalByValue()
   LOCAL x := 1
   Bump( x )
   RETURN x

FUNCTION SwapLocals()
   LOCAL a := "left", b := "right"
   Swap( @a, @b )
   RETURN a + "," + b

FUNCTION OneOfTwoByRef()
   LOCAL a := "left", b := "right"
   Swap( a, @b )
   RETURN a + "," + b

FUNCTION ChainedByRef()
   LOCAL x := 5
   Chain( @x )
   RETURN x

FUNCTION StaticByRef()
   Bump( @s_nHits )
   Bump( @s_nHits )
   RETURN s_nHits

FUNCTION MemvarByRef()
   PRIVATE m_nVal := 10
   Bump( @m_nVal )
   RETURN m_nVal

FUNCTION MoreThanParams()
   LOCAL x := 3
   NoParams( @x )
   RETURN x

FUNCTION InsideBlock()
   LOCAL x := 1
   Eval( {|| Bump( @x ) } )
   RETURN x

FUNCTION ParamKeptByBlock()
   LOCAL x := 2, b
   b := KeptByBlock( @x )
   RETURN HB_NTOS( x ) + HB_NTOS( Eval( b ) )

FUNCTION ReadInto( h )
   LOCAL cBuf := Space( 8 ), n
   n := FRead( h, @cBuf, 5 )
   RETURN HB_NTOS( n ) + "[" + cBuf + "]"

FUNCTION ReadByValue( h )
   LOCAL cBuf := Space( 8 ), n
   n := FRead( h, cBuf, 5 )
   RETURN HB_NTOS( n ) + "[" + cBuf + "]"

FUNCTION ReadWholeBuffer( h )
   LOCAL cBuf := Space( 3 ), n
   n := FRead( h, @cBuf )
   RETURN HB_NTOS( n ) + "[" + cBuf + "]"

FUNCTION ReadPastTheBuffer( h )
   LOCAL cBuf := Space( 2 ), n
   n := FRead( h, @cBuf, 10 )
   RETURN HB_NTOS( n ) + "[" + cBuf + "]"

FUNCTION ReadAtTheEnd( h )
   LOCAL cBuf := "keep", n
   FSeek( h, 0, 2 )
   n := FRead( h, @cBuf, 4 )
   RETURN HB_NTOS( n ) + "[" + cBuf + "]"

PROCEDURE AddTen( n )
   n := n + 10
   RETURN

FUNCTION DoWithVariables()
   LOCAL x := 1
   PRIVATE m_nDo := 5
   DO AddTen WITH x
   DO AddTen WITH M->m_nDo
   DO AddTen WITH s_nHits
   RETURN HB_NTOS( x ) + "," + HB_NTOS( m_nDo )

FUNCTION DoWithExpressions()
   LOCAL x := 1
   DO AddTen WITH x + 0
   DO AddTen WITH @x
   RETURN x

// Each DO ... WITH form on a fresh local: the result shows whether AddTen's change came back.
FUNCTION DoWithForm( cForm )
   LOCAL x := 1, a := { 1, { 2 } }
   DO CASE
   CASE cForm == "x"
      DO AddTen WITH x
   CASE cForm == "(x)"
      DO AddTen WITH (x)
   CASE cForm == "( x )"
      DO AddTen WITH ( x )
   CASE cForm == "((x))"
      DO AddTen WITH ((x))
   CASE cForm == "x+0"
      DO AddTen WITH x + 0
   CASE cForm == "@x"
      DO AddTen WITH @x
   CASE cForm == "(x),x"
      DO AddTwo WITH (x), x
   CASE cForm == "a[1]"
      DO AddTen WITH a[1]
      RETURN a[1]
   CASE cForm == "a[2][1]"
      DO AddTen WITH a[2][1]
      RETURN a[2][1]
   CASE cForm == "a"
      DO AppendTen WITH a
      RETURN Len( a )
   CASE cForm == "(a)"
      DO AppendTen WITH (a)
      RETURN Len( a )
   ENDCASE
   RETURN x

PROCEDURE AddTwo( n, m )
   n := n + 10
   m := m + 100
   RETURN

PROCEDURE AppendTen( aList )
   AAdd( aList, 10 )
   RETURN

// A field given to DO ... WITH goes by value: the procedure's change stays in its parameter.
FUNCTION DoWithField( cFile, cForm )
   LOCAL n
   USE (cFile) EXCLUSIVE
   GOTO 2
   DO CASE
   CASE cForm == "QTY"
      DO AddTen WITH QTY
   CASE cForm == "FIELD->QTY"
      DO AddTen WITH FIELD->QTY
   CASE cForm == "(QTY)"
      DO AddTen WITH (QTY)
   ENDCASE
   n := QTY
   CLOSE
   RETURN n

FUNCTION FailsInLoop()
   LOCAL i, n := 0
   FOR i := 1 TO 3
      IF i == 2
         n := n + "x"
      ENDIF
   NEXT
   RETURN n

FUNCTION Inner( x )
   RETURN x + 1

FUNCTION Outer()
   LOCAL a := "t"
   a := a + ""
   RETURN Inner( a )
