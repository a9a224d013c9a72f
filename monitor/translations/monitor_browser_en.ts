<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="pl">
<context>
    <name>browserDialog</name>
    <message>
        <source>e-travik Integracja z przeglądarkami</source>
        <translation>e-ID Integration with web browsers</translation>
    </message>
    <message>
        <source>Integracja z przeglądarkami</source>
        <translation>Integration with web browsers</translation>
    </message>
    <message>
        <source>Jeśli chcesz używać e-traviku korzystając z usług dostępnych przez internet zintegruj aplikację z przeglądarką internetową.</source>
        <translation>If you wish to use e-ID using web services integrate the application with a web browser.</translation>
    </message>
    <message>
        <source>Używaj e-traviku w:</source>
        <translation>Use your e-ID in:</translation>
    </message>
    <message>
        <source>Integracja jest dostępna w Ustawieniach aplikacji. Zawsze możesz ją zmienić.&lt;br&gt; Niektóre przeglądarki nie wymagają integracji - będziesz mógł w nich korzystać z e-traviku.</source>
        <translation>Integration is available in aplication Settings. You can change it at any moment.&lt;br&gt; Some web browsers do not require integration - you willl be able to use your e-ID.</translation>
    </message>
    <message>
        <source>Ustaw</source>
        <translation>Aply</translation>
    </message>
    <message>
        <source>Pomiń</source>
        <translation>Skip</translation>
    </message>
    <message>
        <source>INFORMACJA</source>
        <translation>INFORMATION</translation>
    </message>
    <message>
        <source>Zamknij</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>BrowserDialog</name>
    <message>
        <source>Integracja</source>
        <translation>Integration</translation>
    </message>
    <message>
        <source>Integracja jest dostępna w ustawieniach aplikacji. Zawsze możesz ją zmienić. Niektóre przeglądarki nie wymagają integracji, będziesz mógł w nich korzystać z karty </source>
        <translation>Integration is available in the application settings. You can always change it. Some web browsers do not require integration, you will be able to use the card </translation>
    </message>
    <message>
        <source>Ustawienia zostały pomyślnie zapisane</source>
        <translation>Settings have been saved successfully</translation>
    </message>
</context>
</TS>
