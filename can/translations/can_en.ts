<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="pl">
<context>
    <name>Window</name>
    <message>
        <source>Odblokuj kartę</source>
        <translation>Unlock card</translation>
    </message>
    <message>
        <source>Aplikacja odblokuj kartę</source>
        <translation>Application unlock card</translation>
    </message>
    <message>
        <source>zamknij aplikację</source>
        <translation>close application</translation>
    </message>
    <message>
        <source>Aby odczytać kartę wprowadź numer CAN</source>
        <translation>To read the card enter CAN number</translation>
    </message>
    <message>
        <source>wprowadź numer kan</source>
        <translation>enter kan number</translation>
    </message>
    <message>
        <source>sześć cyfr</source>
        <translation>six digits</translation>
    </message>
    <message>
        <source>CAN</source>
        <translation>CAN</translation>
    </message>
    <message>
        <source>Zapamiętaj na tym komputerze</source>
        <translation>Remember on this computer</translation>
    </message>
    <message>
        <source>nie wymagane</source>
        <translation>not required</translation>
    </message>
    <message>
        <source>Zapamiętaj wprowadzony numer kan na tym komputerze</source>
        <translation>Remember entered kan number on this computer</translation>
    </message>
    <message>
        <source>&lt;p style=&quot;line-height:16px&quot;&gt;Numer CAN to 6-cyfrowy &lt;br/&gt;kod nadrukowany &lt;br/&gt;na Twojej karcie.&lt;/p&gt;</source>
        <translation>&lt;p style=&quot;line-height:16px&quot;&gt;CAN number is 6-digit &lt;br/&gt;code printed &lt;br/&gt;on Your card.&lt;/p&gt;</translation>
    </message>
    <message>
        <source>KAN (Card Access Number) to sześciocyfrowy numer nadrukowany na twojej karcie</source>
        <translation>KAN (Card Access Number) is a six digit number printed on your card</translation>
    </message>
    <message>
        <source>Dalej</source>
        <translation>Next</translation>
    </message>
    <message>
        <source>Anuluj</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Nie zdejmuj karty z czytnika.</source>
        <translation>Do not remove card from the reader.</translation>
    </message>
    <message>
        <source>Weryfikowanie numeru CAN.</source>
        <translation>Verifying CAN number.</translation>
    </message>
    <message>
        <source>Połączenie nieudane, &lt;br/&gt;spróbuj ponownie przyłożyć kartę do czytnika</source>
        <translation>Connection error &lt;br/&gt;try placing the card on the reader again</translation>
    </message>
    <message>
        <source>Inny program zajął nazwę hosta tokenów w sesji (%1).&lt;br/&gt;Nie można odczytać karty.</source>
        <translation>Another program holds the token host's name in this session (%1).&lt;br/&gt;The card cannot be read.</translation>
    </message>
    <message>
        <source>Czytnik: </source>
        <translation>Reader: </translation>
    </message>
    <message>
        <source>brak podłączonego czytnika</source>
        <translation>no reader connected</translation>
    </message>
    <message>
        <source>Wersja: &lt;b&gt;%1&lt;/b&gt;</source>
        <translation>Version: &lt;b&gt;%1&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Document został wykryty w czytniku</source>
        <translation>Card detected in reader</translation>
    </message>
    <message>
        <source>Brak magazynu haseł w sesji: numer CAN nie zostanie zapamiętany</source>
        <translation>No password store in the session: the CAN number will not be remembered</translation>
    </message>
    <message>
        <source>Ustawienia nie są zapisywane na dysku: obowiązują do końca tej sesji.</source>
        <translation>Settings are not saved to disk: they last until this session ends.</translation>
    </message>
    <message>
        <source>Urządzenie zajęte spróbuj za chwilę</source>
        <translation>Device is busy try again later</translation>
    </message>
    <message>
        <source>Przekroczony czas oczekiwania na odpowiedź</source>
        <translation>Timeout waiting for response</translation>
    </message>
    <message>
        <source>Nie można ponownie zestawić połączenia</source>
        <translation>Unable to reconnect</translation>
    </message>
    <message>
        <source>Upłynął czas połączenia, sprawdź zgodność czytnika z wymaganiami.</source>
        <translation>Connection timedout, check reader compliance with requirements.</translation>
    </message>
    <message>
        <source>Nie udało się zestawić połączenia, sprawdź kod CAN</source>
        <translation>Connection failed, check CAN code</translation>
    </message>
    <message>
        <source>brak karty</source>
        <translation>no card</translation>
    </message>
    <message>
        <source>Niepoprawny CAN. Popraw numer CAN</source>
        <translation>Incorrect CAN. Correct CAN number</translation>
    </message>
    <message>
        <source>Dane z karty odczytane poprawnie</source>
        <translation>Data from the card read correctly</translation>
    </message>
    <message>
        <source>Zamykanie aplikacji</source>
        <translation>Closing application</translation>
    </message>
    <message>
        <source>Zdejmij kartę z czytnika</source>
        <translation>Remove the card from the reader</translation>
    </message>
    <message>
        <source>Informacja</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>Aby uruchomić aplikację przyłóż ponownie odpowiednią kartę</source>
        <translation>To start the application place the right card on the reader again</translation>
    </message>
</context>
</TS>
