<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="pl">
<context>
    <name>Readers</name>
    <message>
        <source>karta:</source>
        <translation>card:</translation>
    </message>
    <message>
        <source>brak karty</source>
        <translation>no card</translation>
    </message>
    <message>
        <source>BRAK</source>
        <translation>NONE</translation>
    </message>
    <message>
        <source>Czytniki PCSC:</source>
        <translation>PCSC readers:</translation>
    </message>
</context>
<context>
    <name>Store</name>
    <message>
        <source>Błąd w komunikacji czytnika z kartą</source>
        <translation>Card reader communication error</translation>
    </message>
    <message>
        <source>Prosimy zdjąć i ponownie przyłożyć kartę oraz ponowić operację.</source>
        <translation>Please remove and re-apply your card and repeat the operation.</translation>
    </message>
    <message>
        <source>Czytnik nie spełnia wymagań</source>
        <translation>Reader does not meet the requirements</translation>
    </message>
    <message>
        <source>niezbędnych, aby wykonać daną operację.</source>
        <translation>necessary to perform this operation.</translation>
    </message>
</context>
<context>
    <name>Window</name>
    <message>
        <source>Monitor</source>
        <translation>Monitor</translation>
    </message>
    <message>
        <source>Inny program zajął nazwę monitora w sesji (%1). Monitor kończy pracę.</source>
        <translation>Another program holds the monitor's name in this session (%1). The monitor is closing.</translation>
    </message>
    <message>
        <source>Monitor działa bez blokady</source>
        <translation>The monitor runs without its lock</translation>
    </message>
    <message>
        <source>Monitor nie może upewnić się, że działa tylko jeden: nie ma pliku blokady ani nazwy w sesji.</source>
        <translation>The monitor cannot make sure that it is the only one running: there is no lock file and no name in the session.</translation>
    </message>
    <message>
        <source>Inny program zajął nazwę hosta tokenów w sesji (%1). Certyfikaty z kart nie będą dostępne w innych programach.</source>
        <translation>Another program holds the token host's name in this session (%1). The cards' certificates will not be available to other programs.</translation>
    </message>
    <message>
        <source>Host tokenów niedostępny</source>
        <translation>Token host unavailable</translation>
    </message>
    <message>
        <source>Aplikacja CAN niedostępna</source>
        <translation>CAN application unavailable</translation>
    </message>
    <message>
        <source>Inny program zajął nazwę aplikacji CAN w sesji (%1). Karty nie zostaną odczytane.</source>
        <translation>Another program holds the CAN application's name in this session (%1). Cards will not be read.</translation>
    </message>
    <message>
        <source>Aktualizuj</source>
        <translation>Update</translation>
    </message>
    <message>
        <source>Ustawienia</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>Zamknij</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Aplikacja działa w tle.</source>
        <translation>Application is working in the background.</translation>
    </message>
    <message>
        <source>Aplikacja nadal działa w tle.</source>
        <translation>Application is still working in the background.</translation>
    </message>
    <message>
        <source>Wykryto nową kartę</source>
        <translation>New card detected</translation>
    </message>
    <message>
        <source>Karta została wyjęta</source>
        <translation>Card has been removed</translation>
    </message>
    <message>
        <source>Plugin CrtyptoTokenKit nie odpowiada</source>
        <translation>CryptoTokenKit plugin is not responding</translation>
    </message>
    <message>
        <source>Przyłóż ponownie kartę do czytnika</source>
        <translation>Place the card on the reader again</translation>
    </message>
    <message>
        <source>Połączenie jest już zestawione</source>
        <translation>The connection is already established</translation>
    </message>
    <message>
        <source>Odczytano 1 certyfikat</source>
        <translation>1 certificate read</translation>
    </message>
    <message>
        <source>Odczytano %1 certyfikaty</source>
        <translation>%1 certificates read</translation>
    </message>
    <message>
        <source>Liczba odczytanych certyfikatów: </source>
        <translation>Number of certificates read: </translation>
    </message>
    <message>
        <source>Odczytano kartę</source>
        <translation>Card has been read</translation>
    </message>
    <message>
        <source>brak certyfikatów na karcie.</source>
        <translation>no certificates on card.</translation>
    </message>
    <message>
        <source>Nieudany odczyt certyfikatów</source>
        <translation>Failed to read certificates</translation>
    </message>
    <message>
        <source>Karta nie odpowiada</source>
        <translation>Card is not responding</translation>
    </message>
    <message>
        <source>Trwa oczekiwanie</source>
        <translation>Waiting for</translation>
    </message>
    <message>
        <source>na plugin cryptoTokenKit</source>
        <translation>cryptoTokenKit plugin</translation>
    </message>
    <message>
        <source>Trwa odczyt danych z karty</source>
        <translation>Data from card is being read</translation>
    </message>
</context>
</TS>
