<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="pl">
<context>
    <name>Popup</name>
    <message>
        <source>e-travik</source>
        <translation>E-ID</translation>
    </message>
    <message>
        <source>dark</source>
        <translation>dark</translation>
    </message>
    <message>
        <source>Kelvanor</source>
        <translation>Kelvanor</translation>
    </message>
    <message>
        <source>Jeden Dwa Trzy</source>
        <translation>One Two Three</translation>
    </message>
    <message>
        <source>TempInformativeText</source>
        <translation>TempInformativeText</translation>
    </message>
</context>
</TS>
