<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
<context>
    <name>kavrel::installer::ui::WakelatchInstallerView</name>
    <message>
        <source>Installing…</source>
        <translation>Wird installiert …</translation>
    </message>
    <message>
        <source>Install Lid Protection</source>
        <translation>Deckelschutz installieren</translation>
    </message>
    <message>
        <source>Kavrel Lid Protection</source>
        <translation>Kavrel-Deckelschutz</translation>
    </message>
    <message>
        <source>Install once to let Kavrel protect against lid-close sleep. Kavrel will use this companion while Lid Protection is armed.</source>
        <translation>Einmal installieren, damit Kavrel den Ruhezustand beim Zuklappen verhindern kann. Kavrel nutzt diese Ergänzung, solange der Deckelschutz aktiv ist.</translation>
    </message>
    <message>
        <source>Remove Lid Protection</source>
        <translation>Deckelschutz entfernen</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
</context>
</TS>
