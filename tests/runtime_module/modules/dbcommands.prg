// The database commands on a table of ten records (NAME C(10), QTY N(5); QTY 1..10, record 4
// deleted).
FUNCTION SumQty( cFile )
   LOCAL n := 0
   USE (cFile) ALIAS ten SHARED
   GO TOP
   DO WHILE !Eof()
      n += FIELD->QTY
      SKIP
   ENDDO
   CLOSE
   RETURN n

FUNCTION Navigate( cFile )
   LOCAL a := {}
   USE (cFile) ALIAS t2 EXCLUSIVE NEW
   GOTO 3
   AAdd( a, RecNo() )
   SKIP 2
   AAdd( a, RecNo() )
   GO BOTTOM
   AAdd( a, QTY )
   GO TOP
   SKIP -1
   AAdd( a, Bof() )
   SELECT t2
   AAdd( a, Alias() )
   CLOSE t2
   AAdd( a, Used() )
   RETURN a

FUNCTION Writes( cFile )
   LOCAL a := {}
   USE (cFile) EXCLUSIVE
   APPEND BLANK
   REPLACE NAME WITH "new", QTY WITH 40 + 2
   AAdd( a, RecCount() )
   GO BOTTOM
   AAdd( a, RTrim( NAME ) + "/" + hb_NToS( QTY ) )
   DELETE
   AAdd( a, Deleted() )
   RECALL
   AAdd( a, Deleted() )
   COMMIT
   CLOSE
   RETURN a

FUNCTION ScopedCommands( cFile )
   LOCAL n := 0, nLimit := 8
   USE (cFile) EXCLUSIVE
   DELETE FOR QTY > nLimit
   n := CountDeleted()
   RECALL ALL
   REPLACE QTY WITH QTY * 10 FOR QTY <= 2
   GO TOP
   n := n * 1000 + QTY
   CLOSE
   RETURN n

STATIC FUNCTION CountDeleted()
   LOCAL n := 0
   DBEval( {|| n++ }, {|| Deleted() } )
   RETURN n

FUNCTION Filtered( cFile )
   LOCAL n := 0, nMin := 6
   USE (cFile) SHARED
   SET FILTER TO QTY >= nMin
   GO TOP
   DO WHILE !Eof()
      n++
      SKIP
   ENDDO
   SET FILTER TO
   GO TOP
   n := n * 100 + RecNo()
   CLOSE
   RETURN n
