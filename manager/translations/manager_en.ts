<?xml version='1.0' encoding='utf-8'?>
<!DOCTYPE TS>
<TS version="2.1" language="en_GB" sourcelanguage="pl_PL">
<context>
    <name>BottomFooter</name>
    <message>
        <source>Copyright © %1 Kelvanor</source>
        <translation>Copyright © %1 Kelvanor</translation>
    </message>
    <message>
        <source>. Wersja aplikacji: %2</source>
        <translation>. Application version: %2</translation>
    </message>
</context>
<context>
    <name>Cert</name>
    <message>
        <source>Kontener obecnie nie zawiera certyfikatów</source>
        <translation>The container currently does not contain any certificates</translation>
    </message>
</context>
<context>
    <name>CertBaseComponents</name>
    <message>
        <source>Ważny do </source>
        <translation>Valid until </translation>
    </message>
    <message>
        <source>Będzie aktywny od </source>
        <translation>Will be valid from </translation>
    </message>
    <message>
        <source>Certyfikat straci ważność </source>
        <translation>The certificate will expire </translation>
    </message>
    <message>
        <source>Certyfikat stracił ważność</source>
        <translation>The certificate has expired</translation>
    </message>
    <message>
        <source>Szczegóły</source>
        <translation>Details</translation>
    </message>
</context>
<context>
    <name>CertificateDialog</name>
    <message>
        <source>Szczegóły certyfikatu</source>
        <translation>Certificate details</translation>
    </message>
    <message>
        <source>Podmiot</source>
        <translation>Subject</translation>
    </message>
    <message>
        <source>Wystawca</source>
        <translation>Issuer</translation>
    </message>
    <message>
        <source>Numer seryjny</source>
        <translation>Serial number</translation>
    </message>
    <message>
        <source>Ważny od</source>
        <translation>Valid from</translation>
    </message>
    <message>
        <source>Ważny do</source>
        <translation>Valid until</translation>
    </message>
    <message>
        <source>Odcisk SHA-256</source>
        <translation>SHA-256 fingerprint</translation>
    </message>
    <message>
        <source>Zamknij</source>
        <translation>Close</translation>
    </message>
</context>
<context>
    <name>ContextHelpBubble</name>
    <message>
        <source>To miejsce nie zawiera jeszcze pomocy.</source>
        <translation>This does not contain any help yet.</translation>
    </message>
</context>
<context>
    <name>ContextMenu</name>
    <message>
        <source>Kopiuj</source>
        <translation>Copy</translation>
    </message>
</context>
<context>
    <name>Descriptions</name>
    <message>
        <source>Zmieniasz PIN do certyfikatu identyfikacji i uwierzytelniania.</source>
        <translation>You are changing the PIN of the identification and authentication certificate.</translation>
    </message>
    <message>
        <source>Zmieniasz PIN do certyfikatu podpisu zaawansowanego.</source>
        <translation>You are changing the PIN of the advanced signature certificate.</translation>
    </message>
    <message>
        <source>Zmieniasz PIN do certyfikatu kwalifikowanego.</source>
        <translation>You are changing the PIN of the qualified certificate.</translation>
    </message>
    <message>
        <source>Zmieniasz PIN do karty Kelvanor Sarv.</source>
        <translation>You are changing the PIN of the Kelvanor Sarv card.</translation>
    </message>
    <message>
        <source>Zmieniasz PIN do kontenera autoryzacji.</source>
        <translation>You are changing the PIN of the authorization container.</translation>
    </message>
    <message>
        <source>Zmieniasz PIN do kontenera niekwalifikowanego.</source>
        <translation>You are changing the PIN of the unqualified container.</translation>
    </message>
    <message>
        <source>Zmieniasz PIN do kontenera kwalifikowanego.</source>
        <translation>You are changing the PIN of the qualified container.</translation>
    </message>
    <message>
        <source>Nadajesz PIN do certyfikatu identyfikacji i uwierzytelniania.</source>
        <translation>You are setting the PIN of the identification and authentication certificate.</translation>
    </message>
    <message>
        <source>Nadajesz PIN do certyfikatu podpisu zaawansowanego.</source>
        <translation>You are setting the PIN of the advanced signature certificate.</translation>
    </message>
    <message>
        <source>Nadajesz PIN do certyfikatu kwalifikowanego.</source>
        <translation>You are setting the PIN of the qualified certificate.</translation>
    </message>
    <message>
        <source>Nadajesz PIN do karty Kelvanor Sarv.</source>
        <translation>You are setting the PIN of the Kelvanor Sarv card.</translation>
    </message>
    <message>
        <source>Nadajesz PIN do kontenera uwierzytelniania.</source>
        <translation>You are setting the PIN of the authentication container.</translation>
    </message>
    <message>
        <source>Nadajesz PIN do kontenera niekwalifikowanego.</source>
        <translation>You are setting the PIN of the unqualified container.</translation>
    </message>
    <message>
        <source>Nadajesz PIN do kontenera kwalifikowanego.</source>
        <translation>You are setting the PIN of the qualified container.</translation>
    </message>
    <message>
        <source>Zmieniasz PUK do karty Kelvanor Sarv.</source>
        <translation>You are changing the PUK of the Kelvanor Sarv card.</translation>
    </message>
    <message>
        <source>Zmieniasz PUK do karty Kelvanor.</source>
        <translation>You are changing the PUK of the Kelvanor card.</translation>
    </message>
    <message>
        <source>Nadajesz PUK do karty Kelvanor Sarv.</source>
        <translation>You are setting the PUK of the Kelvanor Sarv card.</translation>
    </message>
    <message>
        <source>Nadajesz PUK do karty Kelvanor.</source>
        <translation>You are setting the PUK of the Kelvanor card.</translation>
    </message>
</context>
<context>
    <name>FormPin</name>
    <message>
        <source>Podane kody różnią się</source>
        <translation>The provided codes are different</translation>
    </message>
    <message>
        <source>Pozostało prób: </source>
        <translation>Attempts left: </translation>
    </message>
    <message>
        <source>Brak wymaganych danych</source>
        <translation>No required data</translation>
    </message>
    <message>
        <source>Anuluj</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>Icao</name>
    <message>
        <source>E-travik niedługo straci ważność</source>
        <translation>E-ID will expire soon</translation>
    </message>
    <message>
        <source>E-travik stracił ważność</source>
        <translation>E-ID has expired</translation>
    </message>
    <message>
        <source>Seria i numer dowodu</source>
        <translation>Series and ID number</translation>
    </message>
    <message>
        <source>Data urodzenia</source>
        <translation>Date of birth</translation>
    </message>
    <message>
        <source>PESEL</source>
        <translation>PESEL</translation>
    </message>
    <message>
        <source>Imię</source>
        <translation>First name</translation>
    </message>
    <message>
        <source>Nazwisko</source>
        <translation>Last name</translation>
    </message>
    <message>
        <source>Miejsce urodzenia</source>
        <translation>Place of birth</translation>
    </message>
    <message>
        <source>Organ wydający</source>
        <translation>Issuing authority</translation>
    </message>
    <message>
        <source>Data ważności</source>
        <translation>Expiration date</translation>
    </message>
    <message>
        <source>Obywatelstwo</source>
        <translation>Citizenship</translation>
    </message>
    <message>
        <source>Imiona rodziców</source>
        <translation>Parents' names</translation>
    </message>
    <message>
        <source>Drugie imię</source>
        <translation>Middle name</translation>
    </message>
    <message>
        <source>Płeć</source>
        <translation>Gender</translation>
    </message>
    <message>
        <source>Data wydania dokumentu</source>
        <translation>Document issue date</translation>
    </message>
</context>
<context>
    <name>InputPin</name>
    <message>
        <source>Podaj od %1 do %2 cyfr.</source>
        <translation>Please enter %1 to %2 digits.</translation>
    </message>
    <message>
        <source>Podaj %1 cyfry</source>
        <translation>Please enter %1 digits</translation>
    </message>
    <message>
        <source>Podaj %1 cyfr</source>
        <translation>Please enter %1 digits</translation>
    </message>
</context>
<context>
    <name>PageHome</name>
    <message>
        <source>Informacje i pomoc</source>
        <translation>Info and Help</translation>
    </message>
    <message>
        <source>W tej sekcji znajdują się informacje o aplikacji oraz pomoc.</source>
        <translation>This section contains information about application and help.</translation>
    </message>
    <message>
        <source>Umowa licencyjna</source>
        <translation>License Agreement</translation>
    </message>
    <message>
        <source>Historia zmian</source>
        <translation>Changelog</translation>
    </message>
    <message>
        <source>Ustawienia</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>W tej sekcji znajdują się ustawienia aplikacji.</source>
        <translation>This section contains application settings.</translation>
    </message>
    <message>
        <source>Zmiana opcji wyświetlania</source>
        <translation>Display settings</translation>
    </message>
    <message>
        <source>W tej sekcji znajduje się zmiana motywu aplikacji.</source>
        <translation>This section contains setting application color theme.</translation>
    </message>
    <message>
        <source>Widok domyślny</source>
        <translation>Default view</translation>
    </message>
    <message>
        <source>Wysoki kontrast</source>
        <translation>High contrast view</translation>
    </message>
    <message>
        <source>Wersja ciemna</source>
        <translation>Dark view</translation>
    </message>
    <message>
        <source>Integracja z przeglądarkami</source>
        <translation>Browser integration</translation>
    </message>
    <message>
        <source>W tej sekcji znajdują się ustawienia integracji aplikacji z przeglądarkami.</source>
        <translation>This section contains browsers integration settings.</translation>
    </message>
    <message>
        <source>Brak przeglądarek do zintegrowania</source>
        <translation>No browsers to integrate</translation>
    </message>
    <message>
        <source>Przeglądarka %1</source>
        <translation>Browser %1</translation>
    </message>
    <message>
        <source>Zapamiętaj numer CAN na tym komputerze</source>
        <translation>Remember the CAN number on this computer</translation>
    </message>
    <message>
        <source>Zaznaczenie tej opcji sprawi zapamiętanie numeru CAN i automatyczne uzupełnianie przy kolejnym połączeniu karty.</source>
        <translation>Checking this option will save the CAN number and automatically complete it next time card is connected.</translation>
    </message>
</context>
<context>
    <name>PageKelvanor</name>
    <message>
        <source>Twoje certyfikaty</source>
        <translation>Your certificates</translation>
    </message>
    <message>
        <source>Kontener na certyfikaty do uwierzytelniania</source>
        <translation>Container for authentication certificates</translation>
    </message>
    <message>
        <source>Kontener na certyfikaty niekwalifikowane</source>
        <translation>Container for unqualified certificates</translation>
    </message>
    <message>
        <source>Kontener na certyfikaty kwalifikowane</source>
        <translation>Container for qualified certificates</translation>
    </message>
</context>
<context>
    <name>PageKelvanorHeader</name>
    <message>
        <source>Karta kryptograficzna Kelvanor</source>
        <translation>Kelvanor cryptographic card</translation>
    </message>
    <message>
        <source>Numer seryjny karty</source>
        <translation>Card serial number</translation>
    </message>
    <message>
        <source>Liczba kontenerów</source>
        <translation>Number of containers</translation>
    </message>
</context>
<context>
    <name>PageReaders</name>
    <message>
        <source>Brak czytnika</source>
        <translation>No card reader</translation>
    </message>
    <message>
        <source>Brak karty na czytniku</source>
        <translation>No card</translation>
    </message>
    <message>
        <source>Brak obsługiwanej karty na czytniku</source>
        <translation>No card supported</translation>
    </message>
    <message>
        <source>Brak kart z nawiązanym bezpiecznym połączeniem</source>
        <translation>No card with secure connection</translation>
    </message>
    <message>
        <source>Twoje czytniki (%1)</source>
        <translation>Your readers (%1)</translation>
    </message>
</context>
<context>
    <name>PageTravik</name>
    <message>
        <source>Certyfikat do identyfikacji i uwierzytelniania</source>
        <translation>Identification and Authentication certificate</translation>
    </message>
    <message>
        <source>Możesz potwierdzać swoją tożsamość w intrenecie (na przykład korzystać z e-usług). To ten, który ma &lt;b&gt;4-cyfrowy PIN.&lt;/b&gt;</source>
        <translation>You can confirm your identity on the Internet (for example, use e-services). It is the one with the &lt;b&gt;4-digit PIN.&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Certyfikat do podpisu zaawansowanego</source>
        <translation>Sign certificate</translation>
    </message>
    <message>
        <source>Możesz podpisywać dokumenty (służy jako elektroniczny podpis). To ten, który ma &lt;b&gt;6-cyfrowy PIN.&lt;/b&gt;</source>
        <translation>You can sign documents (serves as a digital signature). This is the one with the &lt;b&gt;6-digit PIN.&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Certyfikat do potwierdzania obecności</source>
        <translation>Presence certificate</translation>
    </message>
    <message>
        <source>Możesz potwierdzać swoją obecność (na przykład w placówce medycznej).</source>
        <translation>You can confirm your presence (for example in a medical facility).</translation>
    </message>
    <message>
        <source>Certyfikaty kwalifikowane</source>
        <translation>Qualified certificates</translation>
    </message>
    <message>
        <source>Możesz dodawać certyfikaty kwalifikowane (e-podpisy).</source>
        <translation>You can add qualified certificates (e-signatures).</translation>
    </message>
    <message>
        <source>Szczegóły warstwy elektronicznej Twojego e-dokumentu</source>
        <translation>Details of the electronic layer of your e-document</translation>
    </message>
    <message>
        <source>Kontener obecnie nie zawiera certyfikatów.</source>
        <translation>The container currently contains no certificates.</translation>
    </message>
</context>
<context>
    <name>PinButton</name>
    <message>
        <source>Nadaj PIN</source>
        <translation>Set PIN</translation>
    </message>
    <message>
        <source>Zmień PIN</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source>Odblokuj PIN</source>
        <translation>Unblock PIN</translation>
    </message>
    <message>
        <source>Wróć</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>Karta aktywowana nieprawidłowo.</source>
        <translation>Card activated incorrectly.</translation>
    </message>
    <message>
        <source>Karta nie została prawidłowo aktywowana. Jeden z kodów PIN został nadany przed kodem PUK.&lt;br&gt;Skontaktuj się z wystawcą karty.</source>
        <translation>The card was not activated correctly. One of the PIN codes was set before the PUK code.&lt;br&gt;Contact your card issuer.</translation>
    </message>
    <message>
        <source>Karta nie została aktywowana.</source>
        <translation>The card has not been activated</translation>
    </message>
    <message>
        <source>Karta nie została jeszcze aktywowana i nie nadano jej kodu PUK.&lt;br&gt;W tym celu użyj przycisku "Aktywuj kartę".</source>
        <translation>The card has not been activated yet and a PUK code has not been set.&lt;br&gt;To do this, click the "Activate card" button.</translation>
    </message>
    <message>
        <source>Karta nie została w pełni aktywowana.</source>
        <translation>Card has not been fully activated.</translation>
    </message>
    <message>
        <source>Nadaj brakujące kody PIN za pomocą poszczególnych przycisków&lt;br&gt;"Nadaj PIN".</source>
        <translation>Set the missing PIN codes using the individual buttons&lt;br&gt;"Set PIN".</translation>
    </message>
    <message>
        <source>Nie można wykonać operacji nadania PIN.</source>
        <translation>PIN assignment cannot be performed.</translation>
    </message>
    <message>
        <source>Kod aktywacyjny karty został zablokowany i nie można go użyć do nadania PIN. Funkcjonalność karty została ograniczona – rozważ jej wymianę.</source>
        <translation>The card activation code has been blocked and cannot be used to assign a PIN. The card's functionality has been limited - consider replacing it.</translation>
    </message>
    <message>
        <source>PIN jest zablokowany.</source>
        <translation>PIN is blocked.</translation>
    </message>
    <message>
        <source>Nie można wykonać operacji odblokowania PIN, kod PUK jest zablokowany.</source>
        <translation>PIN unblocking cannot be performed, PUK code is blocked.</translation>
    </message>
    <message>
        <source>Błąd komunikacji z kartą.</source>
        <translation>Card communication error.</translation>
    </message>
    <message>
        <source>Spróbuj ponowić operację. Jeśli problem się powtórzy, wczytaj kartę jeszcze raz lub zrestartuj aplikację.</source>
        <translation>Try again. If problem persists, load card again or restart application.</translation>
    </message>
    <message>
        <source>PIN został zmieniony.</source>
        <translation>PIN has been changed.</translation>
    </message>
    <message>
        <source>PIN został zablokowany.</source>
        <translation>PIN has been blocked.</translation>
    </message>
    <message>
        <source>Użyj kodu PUK do odblokowania PIN.</source>
        <translation>Use PUK code to unblock PIN.</translation>
    </message>
    <message>
        <source>Zamknij</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>Nieudana zmiana PIN.</source>
        <translation>PIN change failed.</translation>
    </message>
    <message>
        <source>Błędnie podano &lt;b&gt;Aktualny PIN&lt;/b&gt;.&lt;br&gt;Pozostało prób: %1</source>
        <translation>&lt;b&gt;Current PIN&lt;/b&gt; entered incorrectly.&lt;br&gt;Remaining attempts: %1</translation>
    </message>
    <message>
        <source>Nowy PIN musi się różnić od poprzedniego.</source>
        <translation>New PIN must be different from previous one.</translation>
    </message>
    <message>
        <source>PIN został odblokowany.</source>
        <translation>PIN unblocked.</translation>
    </message>
    <message>
        <source>Po odblokowaniu została nadana nowa wartość PIN.</source>
        <translation>After unblocking, new PIN has been assigned.</translation>
    </message>
    <message>
        <source>Nieudane odblokowanie PIN. Zablokowano kod PUK.</source>
        <translation>PIN unblocking failed. PUK code blocked.</translation>
    </message>
    <message>
        <source>Kod PUK został zablokowany i nie można go użyć do odblokowania PIN. Funkcjonalność karty została ograniczona – rozważ jej wymianę.</source>
        <translation>PUK code has been blocked and cannot be used to unblock PIN. Card functionality has been limited - consider replacing it.</translation>
    </message>
    <message>
        <source>Nieudane odblokowanie PIN.</source>
        <translation>PIN unblocking failed.</translation>
    </message>
    <message>
        <source>Podano błędny kod PUK.&lt;br&gt;Pozostało prób: </source>
        <translation>Incorrect PUK code entered.&lt;br&gt;Attempts left: </translation>
    </message>
    <message>
        <source>PIN został nadany.</source>
        <translation>PIN has been assigned.</translation>
    </message>
    <message>
        <source>Została nadana nowa wartość PIN.</source>
        <translation>New PIN has been assigned.</translation>
    </message>
    <message>
        <source>Nieudane nadanie PIN. Zablokowano kod aktywacyjny.</source>
        <translation>Setting PIN failed. Activation code blocked.</translation>
    </message>
    <message>
        <source>Nieudane nadanie PIN.</source>
        <translation>Setting PIN failed.</translation>
    </message>
    <message>
        <source>Podano błedny &lt;b&gt;kod aktywacyjny&lt;/b&gt;.&lt;br&gt;Pozostało prób: %1</source>
        <translation>Incorrect &lt;b&gt;activation code&lt;/b&gt; entered.&lt;br&gt;Attempts left: %1</translation>
    </message>
    <message>
        <source>PIN nieaktywny</source>
        <translation>Inactive PIN</translation>
    </message>
</context>
<context>
    <name>PinChange</name>
    <message>
        <source>Zmiana PIN-u</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source>Zmień PIN</source>
        <translation>Change PIN</translation>
    </message>
    <message>
        <source>Aktualny PIN</source>
        <translation>Current PIN</translation>
    </message>
    <message>
        <source>Podaj aktualny PIN</source>
        <translation>Enter current PIN</translation>
    </message>
    <message>
        <source>Nowy PIN</source>
        <translation>New PIN</translation>
    </message>
    <message>
        <source>Podaj nowy PIN</source>
        <translation>Enter new PIN</translation>
    </message>
    <message>
        <source>Powtórz nowy PIN</source>
        <translation>Repeat new PIN</translation>
    </message>
</context>
<context>
    <name>PinSet</name>
    <message>
        <source>PIN aktywacyjny</source>
        <translation>activation PIN</translation>
    </message>
    <message>
        <source>Nadanie PIN-u</source>
        <translation>Setting PIN</translation>
    </message>
    <message>
        <source>Nadaj PIN</source>
        <translation>Set PIN</translation>
    </message>
    <message>
        <source>Wprowadź %1</source>
        <translation>Enter %1</translation>
    </message>
    <message>
        <source>Podaj %1</source>
        <translation>Enter %1</translation>
    </message>
    <message>
        <source>Nowy PIN</source>
        <translation>New PIN</translation>
    </message>
    <message>
        <source>Podaj nowy PIN</source>
        <translation>Enter new PIN</translation>
    </message>
    <message>
        <source>Powtórz nowy PIN</source>
        <translation>Repeat new PIN</translation>
    </message>
</context>
<context>
    <name>PinUnblock</name>
    <message>
        <source>Odblokowanie PIN-u</source>
        <translation>Unblocking PIN</translation>
    </message>
    <message>
        <source>Odblokuj PIN</source>
        <translation>Unblock PIN</translation>
    </message>
    <message>
        <source>PIN jest zablokowany. Użyj numeru PUK do nadania nowego PIN-u.</source>
        <translation>PIN has been blocked. Use PUK to set new PIN.</translation>
    </message>
    <message>
        <source>PUK</source>
        <translation>PUK</translation>
    </message>
    <message>
        <source>Podaj PUK</source>
        <translation>Enter PUK</translation>
    </message>
    <message>
        <source>Nowy PIN</source>
        <translation>New PIN</translation>
    </message>
    <message>
        <source>Podaj nowy PIN</source>
        <translation>Enter new PIN</translation>
    </message>
    <message>
        <source>Powtórz nowy PIN</source>
        <translation>Repeat new PIN</translation>
    </message>
</context>
<context>
    <name>PukButton</name>
    <message>
        <source>Wróć</source>
        <translation>Return</translation>
    </message>
    <message>
        <source>Karta nie została prawidłowo aktywowana.&lt;br&gt;Jeden z kodów PIN został nadany przed kodem PUK.&lt;br&gt;Skontaktuj się z wystawcą karty.</source>
        <translation>The card was not activated correctly.&lt;br&gt;One of the PIN codes was set before the PUK code.&lt;br&gt;Contact your card issuer.</translation>
    </message>
    <message>
        <source>Kod PUK jest zablokowany.</source>
        <translation>PUK is blocked.</translation>
    </message>
    <message>
        <source>Funkcjonalność karty jest ograniczona – rozważ jej wymianę.</source>
        <translation>Card functionality is limited - consider replacing it.</translation>
    </message>
    <message>
        <source>Nie można wykonać operacji nadania PUK.</source>
        <translation>Setting PUK operation could not be performed.</translation>
    </message>
    <message>
        <source>Kod aktywacyjny karty został zablokowany i nie można go użyć do nadania PUK. Funkcjonalność karty została ograniczona – rozważ jej wymianę.</source>
        <translation>Card activation code has been blocked and cannot be used to set PUK. The card's functionality has been limited - consider replacing it.</translation>
    </message>
    <message>
        <source>Funkcjonalność karty została ograniczona – rozważ jej wymianę.</source>
        <translation>Card functionality is limited - consider replacing it.</translation>
    </message>
    <message>
        <source>PUK został zmieniony.</source>
        <translation>PUK has been changed.</translation>
    </message>
    <message>
        <source>Kod PUK został zablokowany.</source>
        <translation>PUK has been blocked.</translation>
    </message>
    <message>
        <source>Zmiana kodu PUK anulowana.</source>
        <translation>PUK changing has been canceled.</translation>
    </message>
    <message>
        <source>Nieudana zmiana kodu PUK.</source>
        <translation>Changing PUK failed.</translation>
    </message>
    <message>
        <source>Błędnie podano &lt;b&gt;Aktualny PUK&lt;/b&gt;.&lt;br&gt;Pozostało prób: %1</source>
        <translation>&lt;b&gt;Current PUK&lt;/b&gt; entered incorrectly.&lt;br&gt;Remaining attempts: %1</translation>
    </message>
    <message>
        <source>Nowy PUK musi się różnić od poprzedniego.</source>
        <translation>The new PUK must be different from the previous one.</translation>
    </message>
    <message>
        <source>PUK został nadany.</source>
        <translation>PUK has been set.</translation>
    </message>
    <message>
        <source>Od teraz masz możliwość nadania pinów do każdego z kontenerów na karcie.</source>
        <translation>From now on you can set pins to each of the containers on the card.</translation>
    </message>
    <message>
        <source>Nieudane nadanie PUK. Zablokowano kod aktywacyjny.</source>
        <translation>Failed to set PUK. Activation code blocked.</translation>
    </message>
    <message>
        <source>Nadanie kodu PUK anulowane.</source>
        <translation>Setting PUK has been canceled.</translation>
    </message>
    <message>
        <source>Nieudane nadanie kodu PUK.</source>
        <translation>Failed to set PUK.</translation>
    </message>
    <message>
        <source>Błędnie podano &lt;b&gt;kod aktywacyjny&lt;/b&gt;.&lt;br&gt;Pozostało prób: %1</source>
        <translation>&lt;b&gt;Activation PIN&lt;/b&gt; entered incorrectly.&lt;br&gt;Remaining attempts: %1</translation>
    </message>
    <message>
        <source>Błąd komunikacji z kartą.</source>
        <translation>Card communication error.</translation>
    </message>
    <message>
        <source>Spróbuj ponowić operację. Jeśli problem się powtórzy, wczytaj kartę jeszcze raz lub zrestartuj aplikację.</source>
        <translation>Try the operation again. If the problem persists, reload the card or restart the application.</translation>
    </message>
    <message>
        <source>Karta niaktywowana</source>
        <translation>Card is not activated</translation>
    </message>
    <message>
        <source>Aktywuj kartę</source>
        <translation>Activate card</translation>
    </message>
    <message>
        <source>Zmień PUK</source>
        <translation>Change PUK</translation>
    </message>
</context>
<context>
    <name>PukChange</name>
    <message>
        <source>Zmiana PUK-u</source>
        <translation>Change PUK</translation>
    </message>
    <message>
        <source>Zmień PUK</source>
        <translation>Change PUK</translation>
    </message>
    <message>
        <source>Aktualny PUK</source>
        <translation>Current PUK</translation>
    </message>
    <message>
        <source>Podaj aktualny PUK</source>
        <translation>Enter current PUK</translation>
    </message>
    <message>
        <source>Nowy PUK</source>
        <translation>New PUK</translation>
    </message>
    <message>
        <source>Podaj nowy PUK</source>
        <translation>Enter new PUK</translation>
    </message>
    <message>
        <source>Powtórz nowy PUK</source>
        <translation>Repeat new PUK</translation>
    </message>
</context>
<context>
    <name>PukSet</name>
    <message>
        <source>PIN aktywacyjny</source>
        <translation>activation PIN</translation>
    </message>
    <message>
        <source>Aktywuj kartę poprzez nadanie kodu PUK</source>
        <translation>Activate card by setting PUK</translation>
    </message>
    <message>
        <source>Nadaj PUK</source>
        <translation>Set PUK</translation>
    </message>
    <message>
        <source>Wprowadź %1</source>
        <translation>Enter %1</translation>
    </message>
    <message>
        <source>Podaj %1</source>
        <translation>Enter %1</translation>
    </message>
    <message>
        <source>Nowy PUK</source>
        <translation>New PUK</translation>
    </message>
    <message>
        <source>Podaj nowy PUK</source>
        <translation>Enter new PUK</translation>
    </message>
    <message>
        <source>Powtórz nowy PUK</source>
        <translation>Repeat new PUK</translation>
    </message>
</context>
<context>
    <name>SetContrast</name>
    <message>
        <source>Anuluj</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Widok domyślny</source>
        <translation>Default view</translation>
    </message>
    <message>
        <source>Wysoki kontrast</source>
        <translation>High contrast view</translation>
    </message>
    <message>
        <source>Wersja ciemna</source>
        <translation>Dark view</translation>
    </message>
    <message>
        <source>Zmiana opcji wyświetlania</source>
        <translation>Setting view options</translation>
    </message>
</context>
<context>
    <name>SideMenuCard</name>
    <message>
        <source>polski e-travik</source>
        <translation>polish e-ID</translation>
    </message>
    <message>
        <source>kartę Kelvanor</source>
        <translation>Kelvanor card</translation>
    </message>
    <message>
        <source>nieznaną kartę</source>
        <translation>unknown card</translation>
    </message>
    <message>
        <source>Wykryto %1</source>
        <translation>Detected %1</translation>
    </message>
</context>
<context>
    <name>SubCert</name>
    <message>
        <source>Podmiot: </source>
        <translation>Subject: </translation>
    </message>
    <message>
        <source>Wystawca: </source>
        <translation>Issuer: </translation>
    </message>
    <message>
        <source>S/N: </source>
        <translation>S/N: </translation>
    </message>
</context>
<context>
    <name>SysInfo</name>
    <message>
        <source>BRAK</source>
        <translation>NONE</translation>
    </message>
    <message>
        <source>Zbieranie logów: </source>
        <translation>Gathering logs: </translation>
    </message>
    <message>
        <source>aktywne</source>
        <translation>active</translation>
    </message>
    <message>
        <source>nieaktywne</source>
        <translation>inactive</translation>
    </message>
    <message>
        <source>Katalog: </source>
        <translation>Folder: </translation>
    </message>
    <message>
        <source>System: </source>
        <translation>System: </translation>
    </message>
    <message>
        <source>Katalog z logami: </source>
        <translation>Logs folder: </translation>
    </message>
    <message>
        <source>Zawartość pliku konfiguracyjnego: </source>
        <translation>Configuration file contents: </translation>
    </message>
    <message>
        <source>Przeglądarki: </source>
        <translation>Browsers: </translation>
    </message>
    <message>
        <source>Programy/sterowniki do obsługi kart: </source>
        <translation>Card software/drivers: </translation>
    </message>
    <message>
        <source>skala</source>
        <translation>scale</translation>
    </message>
    <message>
        <source>gęstość pikseli</source>
        <translation>pixel density</translation>
    </message>
    <message>
        <source>Monitory</source>
        <translation>Screens</translation>
    </message>
    <message>
        <source>Wersja aplikacji: </source>
        <translation>Application version: </translation>
    </message>
    <message>
        <source>Aktywuj</source>
        <translation>Activate</translation>
    </message>
    <message>
        <source>Otwórz</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>Wyczyść</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>Architektura</source>
        <translation>Architecture</translation>
    </message>
    <message>
        <source>Uruchom ponownie aplikację</source>
        <translation>Restart application</translation>
    </message>
    <message>
        <source>%1 jest w porządku</source>
        <translation>%1 is sound</translation>
    </message>
    <message>
        <source>brak katalogu domowego</source>
        <translation>there is no home folder</translation>
    </message>
    <message>
        <source>%1 nie istnieje</source>
        <translation>%1 does not exist</translation>
    </message>
    <message>
        <source>%1 nie jest katalogiem</source>
        <translation>%1 is not a folder</translation>
    </message>
    <message>
        <source>%1 jest dowiązaniem</source>
        <translation>%1 is a link</translation>
    </message>
    <message>
        <source>%1 nie jest zwykłą ścieżką (krok „.” lub „..”)</source>
        <translation>%1 is not a plain path (a "." or ".." step)</translation>
    </message>
    <message>
        <source>%1 należy do roota, nie do użytkownika</source>
        <translation>%1 is root's, not the user's</translation>
    </message>
    <message>
        <source>%1 należy do innego użytkownika (%2)</source>
        <translation>%1 is another user's (%2)</translation>
    </message>
    <message>
        <source>w %1 mogą zapisywać inni użytkownicy</source>
        <translation>%1 is writable by others</translation>
    </message>
    <message>
        <source>w %1 może zapisywać grupa %2</source>
        <translation>%1 is writable by group %2</translation>
    </message>
</context>
<context>
    <name>SystemInfo</name>
    <message>
        <source>Informacje systemowe</source>
        <translation>System info</translation>
    </message>
    <message>
        <source>[Odśwież]</source>
        <translation>[Refresh]</translation>
    </message>
    <message>
        <source>W tej sekcji znajdują się szczegółowe informacje o systemie.</source>
        <translation>This section contains detailed information about the system.</translation>
    </message>
    <message>
        <source>Kopiuj</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>pokaż więcej</source>
        <translation>show more</translation>
    </message>
    <message>
        <source>pokaż mniej</source>
        <translation>show less</translation>
    </message>
    <message>
        <source>Zapisz do pliku</source>
        <translation>Save to file</translation>
    </message>
    <message>
        <source>Kopiuj do schowka</source>
        <translation>Copy to clipboard</translation>
    </message>
    <message>
        <source>Zapisywanie informacji systemowych</source>
        <translation>Saving system info</translation>
    </message>
</context>
<context>
    <name>WindowHeader</name>
    <message>
        <source>Odśwież</source>
        <translation>Refresh</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>Karta wymaga numeru CAN.</source>
        <translation>The card needs its CAN.</translation>
    </message>
    <message>
        <source>Wpisz numer CAN karty w oknie, które się otworzyło. Gdy karta zostanie odczytana, wybierz ją ponownie.</source>
        <translation>Enter the card's CAN in the window that has opened. Once the card has been read, select it again.</translation>
    </message>
    <message>
        <source>Brak połączenia z kartą.</source>
        <translation>No card connections.</translation>
    </message>
    <message>
        <source>Sprawdź, czy karta znajduje się w podłączonym czytniku.</source>
        <translation>Check if the card is in the connected reader.</translation>
    </message>
    <message>
        <source>Błąd komunikacji z kartą.</source>
        <translation>Card communication error.</translation>
    </message>
    <message>
        <source>Umieść ponownie kartę w czytniku.</source>
        <translation>Re-insert the card into the reader.</translation>
    </message>
    <message>
        <source>Karta nieznana</source>
        <translation>Card unknown</translation>
    </message>
    <message>
        <source>Nie można wczytać karty: karta nieznana</source>
        <translation>Unable to read card: card unknown</translation>
    </message>
    <message>
        <source>Integracja z przeglądarkami</source>
        <translation>Browser integration</translation>
    </message>
</context>
</TS>