// STATIC (module and function level), PRIVATE, PUBLIC, MEMVAR, FIELD and code blocks that
// keep the locals of a function that returned.
STATIC s_nCalls := 0, s_aSeen

FUNCTION Counter()
   STATIC nCount := 100
   nCount++
   s_nCalls++
   RETURN nCount

FUNCTION Calls()
   RETURN s_nCalls

FUNCTION MakeAdder( n )
   LOCAL nBase := n
   RETURN {| x | nBase += x }

FUNCTION AdderKeepsState()
   LOCAL b := MakeAdder( 10 )
   Eval( b, 1 )
   Eval( b, 2 )
   RETURN Eval( b, 0 )

FUNCTION SharedWithFunction()
   LOCAL n := 1
   LOCAL b := {|| n * 10 }
   n := 5
   Eval( {| x | n += x }, 2 )
   RETURN Eval( b )

FUNCTION TwoBlocksOneLocal()
   LOCAL aB := Pair()
   Eval( aB[ 1 ] )
   Eval( aB[ 1 ] )
   RETURN Eval( aB[ 2 ] )

STATIC FUNCTION Pair()
   LOCAL n := 0
   RETURN { {|| n++ }, {|| n } }

FUNCTION BlocksWithAEval()
   LOCAL nSum := 0, aData := { 1, 2, 3 }
   AEval( aData, {| x | nSum += x } )
   RETURN nSum

FUNCTION BlocksWithAScan( nWanted )
   LOCAL aData := { 4, 8, 15, 16 }
   RETURN AScan( aData, {| x | x == nWanted } )

FUNCTION BlocksWithASort()
   LOCAL lDesc := .T., a := { 3, 1, 2 }
   ASort( a,,, {| x, y | iif( lDesc, x > y, x < y ) } )
   RETURN a

FUNCTION NestedBlocks()
   LOCAL n := 2
   LOCAL b := {| x | {| y | x * y * n } }
   RETURN Eval( Eval( b, 3 ), 4 )

FUNCTION PrivateSeenByCallee()
   PRIVATE cShared := "from caller"
   RETURN Callee()

STATIC FUNCTION Callee()
   MEMVAR cShared
   RETURN cShared

FUNCTION PrivateGoneAfterReturn()
   PrivateMaker()
   RETURN Type( "cMade" )

STATIC FUNCTION PrivateMaker()
   PRIVATE cMade := "x"
   RETURN NIL

FUNCTION PublicStays()
   PUBLIC gPublic
   RETURN gPublic

FUNCTION PublicValue()
   RETURN M->gPublic

FUNCTION ParametersStatement()
   PARAMETERS p1, p2
   RETURN M->p1 + M->p2

FUNCTION LocalArray()
   LOCAL a[ 3 ]
   a[ 2 ] := "x"
   RETURN Len( a )

FUNCTION IncDecForms()
   LOCAL n := 5, a := { 1 }
   n++
   ++n
   n--
   a[ 1 ] += 4
   a[ 1 ]++
   RETURN { n, a[ 1 ] }
