<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it">
<context>
    <name>LanguageSelectDialog</name>
    <message>
        <source>Select language</source>
        <translation>Lingua</translation>
    </message>
</context>
</TS>
