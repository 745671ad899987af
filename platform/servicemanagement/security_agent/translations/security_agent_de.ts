<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de" sourcelanguage="en">
<context>
    <name>kavrel::servicemanagement::PasswordDialog</name>
    <message>
        <source>Locked</source>
        <translation>Geschützt</translation>
    </message>
    <message>
        <source>%1 is trying to install a new helper tool.</source>
        <translation>„%1“ versucht, ein neues Hilfsprogramm zu installieren.</translation>
    </message>
    <message>
        <source>An application is trying to make changes.</source>
        <translation>Ein Programm versucht, Änderungen vorzunehmen.</translation>
    </message>
    <message>
        <source>Only an administrator can install this helper.</source>
        <translation>Nur ein Administrator kann dieses Hilfsprogramm installieren.</translation>
    </message>
    <message>
        <source>Only an administrator can allow this.</source>
        <translation>Nur ein Administrator kann dies erlauben.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Enter your password to allow this.</source>
        <translation>Gib dein Passwort ein, um dies zu erlauben.</translation>
    </message>
    <message>
        <source>User Name:</source>
        <translation>Benutzername:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Passwort:</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Install Helper</source>
        <translation>Hilfsprogramm installieren</translation>
    </message>
    <message>
        <source>Incorrect password. Try again.</source>
        <translation>Falsches Passwort. Versuche es erneut.</translation>
    </message>
</context>
</TS>
