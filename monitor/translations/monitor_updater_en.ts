<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="pl">
<context>
    <name>Updater</name>
    <message>
        <source>Aktualizacja</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>Istnieje nowa wersja oprogramowania</source>
        <translation>New version available</translation>
    </message>
    <message>
        <source>Twoja wersja: &lt;span&gt;1.0&lt;/span&gt;</source>
        <translation>Your version: &lt;span&gt;1.0&lt;/span&gt;</translation>
    </message>
    <message>
        <source>Aktualna wersja</source>
        <translation>Current version</translation>
    </message>
    <message>
        <source>Aktualizuj</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>Aktualizacje wyłączone: ta wersja nie ma kluczy aktualizacji</source>
        <translation>Updates off: this build has no update keys</translation>
    </message>
    <message>
        <source>Aktualizacje wyłączone w tej wersji</source>
        <translation>Updates are switched off in this build</translation>
    </message>
    <message>
        <source>Anuluj</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Pobieranie instalatora</source>
        <translation>Downloading installer</translation>
    </message>
    <message>
        <source> - Aktualizacja</source>
        <translation> - Update</translation>
    </message>
    <message>
        <source>Trwa łączenie z serwerem ...</source>
        <translation>Connecting to server ...</translation>
    </message>
    <message>
        <source>Zamknij inne programy mogące korzystać z pliku:</source>
        <translation>Close other programs that may be using the file:</translation>
    </message>
    <message>
        <source>Twoja wersja:</source>
        <translation>Your version:</translation>
    </message>
    <message>
        <source>Najnowsza wersja:</source>
        <translation>Newest version:</translation>
    </message>
    <message>
        <source>Zainstaluj</source>
        <translation>Install</translation>
    </message>
    <message>
        <source>Nie można pobrać pliku z podpisem</source>
        <translation>Cannot download file with signature</translation>
    </message>
    <message>
        <source>Błąd podczas weryfikacji podpisu pliku</source>
        <translation>Error verifying file signature</translation>
    </message>
    <message>
        <source>Nieudane pobieranie instalatora</source>
        <translation>Installer download failed</translation>
    </message>
    <message>
        <source>Pobrany instalator jest uszkodzony</source>
        <translation>The downloaded installer is damaged</translation>
    </message>
    <message>
        <source>Nie znaleziono instalatora pakietów (pkexec).&lt;br&gt;Zainstaluj pakiet pkexec.</source>
        <translation>The package installer (pkexec) was not found.&lt;br&gt;Install the pkexec package.</translation>
    </message>
    <message>
        <source>Pobrano nową wersję, kliknij zainstaluj</source>
        <translation>New version downloaded, click install</translation>
    </message>
    <message>
        <source>Zainstalowana wersja jest aktualna</source>
        <translation>The installed version is up to date</translation>
    </message>
    <message>
        <source>Nie można pobrać informacji o wersji. &lt;br&gt;Sprawdź swoje ustawienia sieciowe lub &lt;br/&gt; spróbuj ponownie później.</source>
        <translation>Could not retrieve version information. &lt;br&gt;Check your network settings or &lt;br/&gt; try again later.</translation>
    </message>
    <message>
        <source>Nie można połączyć z serwerem certyfikatów</source>
        <translation>Cannot connect to certificate server</translation>
    </message>
</context>
<context>
    <name>Window</name>
    <message>
        <source>Dostępna jest nowa wersja aplikacji</source>
        <translation>New version available</translation>
    </message>
    <message>
        <source>Zainstalowano nową wersję</source>
        <translation>New version installed</translation>
    </message>
    <message>
        <source>Nie zainstalowano nowej wersji</source>
        <translation>The new version was not installed</translation>
    </message>
</context>
</TS>
