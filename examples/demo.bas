10 REM Cassabel demo tape
20 CLS
30 PRINT "Hello from Cassabel!"
40 PRINT "This program came in by tape."
50 FOR I%=1 TO 12
60 PRINT I%;" squared is ";I%*I%
70 NEXT
80 PRINT "The end."
90 END
