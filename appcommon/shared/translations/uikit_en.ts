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
<context>
    <name>Integrator</name>
    <message>
        <source>Podłączono moduł obsługujący kartę %1&lt;br/&gt; w programie %2.&lt;br/&gt;Zmiany będą widoczne po ponownym uruchomieniu przeglądarki.</source>
        <translation>The module for the %1 card was connected&lt;br/&gt; in %2.&lt;br/&gt;The change takes effect when the browser is restarted.</translation>
    </message>
    <message>
        <source>Odłączono moduł obsługujący kartę %1&lt;br/&gt; w programie %2.&lt;br/&gt;Zmiany będą widoczne po ponownym uruchomieniu przeglądarki.</source>
        <translation>The module for the %1 card was disconnected&lt;br/&gt; in %2.&lt;br/&gt;The change takes effect when the browser is restarted.</translation>
    </message>
    <message>
        <source>Ustawienia pozostały bez zmian dla aplikacji %1</source>
        <translation>Settings left unchanged for %1</translation>
    </message>
    <message>
        <source>Nie udało się odnaleźć profilu aplikacji, uruchom aplikacje %1 i spróbuj ponownie.</source>
        <translation>No profile of the application was found: start %1 and try again.</translation>
    </message>
    <message>
        <source>Brak katalogu domowego: aplikacja %1 nie ma profilu, do którego można dodać moduł. Uruchom programy jako użytkownik, który ma katalog domowy.</source>
        <translation>There is no home folder: %1 has no profile the module could be added to. Run the programs as a user who has a home folder.</translation>
    </message>
    <message>
        <source>Nie zmieniono profilu %1 (%2): jest otwarty w uruchomionej aplikacji %3. Zamknij ją i spróbuj ponownie.</source>
        <translation>Profile %1 (%2) was not changed: it is open in %3, which is running. Close it and try again.</translation>
    </message>
    <message>
        <source>Programie pocztowym %1</source>
        <translation>Mail program %1</translation>
    </message>
    <message>
        <source>Przeglądarkach: %1</source>
        <translation>Browsers: %1</translation>
    </message>
    <message>
        <source>Przeglądarce %1</source>
        <translation>Browser %1</translation>
    </message>
    <message>
        <source>Brak zainstalowanych przeglądarek wymagających integracji</source>
        <translation>No installed browser needs integration</translation>
    </message>
</context>
</TS>
